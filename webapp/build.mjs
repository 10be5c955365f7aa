// Builds assets/app.js and assets/app.css from src/ into the folder given
// as the only argument. Output depends on the sources
// and the locked tool versions only.
import { build } from 'esbuild';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!process.argv[2]) throw new Error('usage: node build.mjs OUT_DIR');
const out = resolve(process.argv[2]);
mkdirSync(out, { recursive: true });

await build({
  entryPoints: [join(here, 'src/app.js')],
  outfile: join(out, 'app.js'),
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['es2019'],
  legalComments: 'inline',
  banner: { js: '/*! KELVA web application scripts. Includes Alpine.js (MIT licence, Caleb Porzio and contributors). */' },
  logLevel: 'warning',
});

execFileSync(process.execPath, [join(here, 'node_modules/@tailwindcss/cli/dist/index.mjs'),
  '-i', join(here, 'src/app.css'), '-o', join(out, 'app.css'), '--minify'], { cwd: here, stdio: ['ignore', 'ignore', 'inherit'] });
