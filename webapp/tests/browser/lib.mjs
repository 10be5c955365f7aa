// Shared helpers of the browser tests: fresh databases, SQL through the
// sqlite3 command, and a Chromium page that records console errors.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.env.NODE_PATH || '.', 'x.js'));
const { chromium } = require('playwright-core');

// KELVA_BROWSER_SIM names sim/kelva-sim when the pages run on a simulated
// controller (KELVA_BROWSER_CONTROLLER); otherwise they run from a local
// tree (KELVA_BROWSER_TREE) served on loopback.
export const base = process.env.KELVA_BROWSER_BASE;
const sim = process.env.KELVA_BROWSER_SIM || '';
const controller = process.env.KELVA_BROWSER_CONTROLLER || '';
const tree = sim ? '/var/www/KELVA' : process.env.KELVA_BROWSER_TREE;
const serverLog = sim ? '/var/log/lighttpd.log' : process.env.KELVA_BROWSER_LOG;
// A simulated controller cannot see the checkout (its own /tmp, /var and
// /root hide it); it carries its own copy of the schema sources.
const schemaDir = sim ? '/etc/.kelva-sim/runtime/schema' : process.env.KELVA_SCHEMA_DIR;

// Runs a command where the pages live and returns its standard output.
function where(argv, input) {
  const [cmd, args] = sim ? [sim, ['exec', controller, '--', ...argv]] : [argv[0], argv.slice(1)];
  return execFileSync(cmd, args, { encoding: 'utf8', input, maxBuffer: 64 << 20, stdio: ['pipe', 'pipe', 'inherit'] });
}

export function sql(db, statement) {
  return where(['sqlite3', '-batch', join(tree, db), statement]).trim();
}

/** Makes test.db and log.db anew from the schema sources. */
export function freshDatabases() {
  where(['sh', '-c', 'cd "$1" && rm -f test.db log.db test.db-journal log.db-journal'
    + ' && sqlite3 test.db <"$2/test.sql" >/dev/null && sqlite3 log.db <"$2/log.sql" >/dev/null'
    + ' && if id www-data >/dev/null 2>&1; then chown www-data:www-data test.db log.db; fi', 'sh', tree, schemaDir]);
}

/** Moves a database out of the way (or back). */
export function hideDatabase(db, hidden) {
  const [from, to] = hidden ? [db, `${db}.away`] : [`${db}.away`, db];
  where(['mv', join(tree, from), join(tree, to)]);
}

function readServerLog() {
  return sim ? where(['cat', serverLog]) : readFileSync(serverLog, 'utf8');
}

/** PHP diagnostics written to the server log since the given length. */
export function serverDiagnostics(from = 0) {
  return readServerLog().slice(from).split('\n').filter((l) => /PHP (Warning|Notice|Deprecated|Fatal|Parse)|KELVA: /.test(l));
}
export function serverLogLength() {
  return readServerLog().length;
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

/** Runs a shell command in the folder of the pages, wherever they live. */
export function inTree(script) {
  return where(['sh', '-c', `cd "$1" && ${script}`, 'sh', tree]);
}

/** True when the pages run on a simulated controller. */
export const onSimulatedController = Boolean(sim);

/** Runs a shell command on the simulated controller (never on this machine). */
export function controllerShell(script) {
  if (!sim) throw new Error('controllerShell needs the simulated plant');
  return where(['sh', '-c', script]);
}
