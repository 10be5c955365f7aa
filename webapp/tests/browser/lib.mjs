// Shared helpers of the browser tests: fresh databases, SQL through the
// sqlite3 command, and a Chromium page that records console errors.
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.env.NODE_PATH || '.', 'x.js'));
const { chromium } = require('playwright-core');

export const base = process.env.KELVA_BROWSER_BASE;
export const tree = process.env.KELVA_BROWSER_TREE;
const schemaDir = process.env.KELVA_SCHEMA_DIR;

export function sql(db, statement) {
  return execFileSync('sqlite3', ['-batch', join(tree, db), statement], { encoding: 'utf8' }).trim();
}

/** Makes test.db and log.db anew from the schema sources. */
export function freshDatabases() {
  for (const db of ['test.db', 'log.db', 'log.db-journal', 'test.db-journal']) rmSync(join(tree, db), { force: true });
  for (const [db, schema] of [['test.db', 'test.sql'], ['log.db', 'log.sql']]) {
    execFileSync('sqlite3', ['-batch', join(tree, db)], { input: readFileSync(join(schemaDir, schema)), stdio: ['pipe', 'ignore', 'inherit'] });
  }
}

/** PHP diagnostics written to the server log since the given length. */
export function serverDiagnostics(from = 0) {
  const text = readFileSync(process.env.KELVA_BROWSER_LOG, 'utf8').slice(from);
  return text.split('\n').filter((l) => /PHP (Warning|Notice|Deprecated|Fatal|Parse)|KELVA: /.test(l));
}
export function serverLogLength() {
  return readFileSync(process.env.KELVA_BROWSER_LOG, 'utf8').length;
}

export async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  return { browser, page, problems };
}

/**
 * Runs action (a click that posts a form) and waits until the page the
 * server redirected to has loaded.
 */
export async function afterPost(page, action, timeout = 30000) {
  const landed = page.waitForResponse((r) => r.request().redirectedFrom()?.method() === 'POST', { timeout });
  await action();
  await landed;
  await page.waitForLoadState('load');
}
