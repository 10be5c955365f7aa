// The event log in a real browser: filters, paging, exports, and a
// deletion too large for one request.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { afterPost, base, freshDatabases, openBrowser, serverDiagnostics, serverLogLength, sql } from './lib.mjs';

let browser;
let page;
let problems;

before(async () => {
  freshDatabases();
  sql('log.db', `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
    INSERT INTO AuditEvent (Utc, Ms, MonoMs, RunId, Tick, Severity, Category, Code, SubjectType, SubjectId, SubjectName, Output, Reason, Details)
    SELECT strftime('%s', 'now') - 3000 + i, 0, i, 1, i, CASE WHEN i % 10 = 0 THEN 3 ELSE 1 END,
      CASE WHEN i % 2 = 0 THEN 'valve' ELSE 'light' END, CASE WHEN i % 2 = 0 THEN 'VALVE_OPEN_CMD' ELSE 'LIGHT_ON' END,
      CASE WHEN i % 2 = 0 THEN 'cp' ELSE 'lp' END, 2, '=Row ' || i, '1.' || (i % 4), 'SCHEDULE', '{"valve":"immersion"}' FROM n;`);
  sql('log.db', `INSERT INTO ControlPointLogging (Timestamp, Name, Type, Block, Value, PostLAFBusy, FastDrainageBusy) VALUES
    (datetime('now', 'localtime', '-2 hours'), 'CP <1>', 0, 1, 1, 0, 0), (datetime('now', 'localtime', '-1 hours'), 'CP <1>', 1, 1, 0, 0, 0)`);
  ({ browser, page, problems } = await openBrowser());
});
after(async () => { await browser?.close(); });

test('filters by category and pages by Id', async () => {
  const from = serverLogLength();
  await page.goto(base + 'EventLog.php');
  assert.equal(await page.locator('table.events tbody tr').count(), 100);
  await page.locator('.chip', { hasText: 'valve' }).locator('input').check();
  await Promise.all([page.waitForURL(/cat/), page.locator('button', { hasText: 'Apply filter' }).click()]);
  assert.equal(await page.locator('table.events tbody tr').count(), 100);
  const codes = await page.locator('table.events tbody tr td:nth-child(3)').allInnerTexts();
  assert.ok(codes.every((c) => c === 'valve'));
  await Promise.all([page.waitForURL(/before=/), page.locator('.pager a', { hasText: 'Older' }).click()]);
  assert.equal(await page.locator('table.events tbody tr').count(), 25, '125 valve events: 100 + 25');
  assert.match(await page.locator('table.events tbody tr').first().innerText(), /#50\b/);
  await Promise.all([page.waitForURL(/after=/), page.locator('.pager a', { hasText: 'Newer' }).click()]);
  assert.match(await page.locator('table.events tbody tr').first().innerText(), /#250\b/);
  assert.deepEqual(problems, []);
  assert.deepEqual(serverDiagnostics(from), []);
});

test('the CSV export downloads with its name and parses', async () => {
  await page.goto(base + 'EventLog.php?range=all&cat[]=valve');
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('a', { hasText: 'Export CSV' }).click()]);
  assert.match(download.suggestedFilename(), /^event-log-\d{8}-\d{4}\.csv$/);
  const lines = readFileSync(await download.path(), 'utf8').trim().split('\r\n');
  assert.equal(lines.length, 126);
  assert.match(lines[0], /^Id,Controller time \(UTC[+-]\d\d:\d\d\),UTC,Severity,Category,Code,Event,Subject,Block,Output,Value,Reason,Details,Run,Tick$/);
  assert.match(lines[1], /^2,/, 'oldest first');
  assert.match(lines[1], /,"\{""valve"":""immersion""\}",/, 'details quoted');
});

test('the spreadsheet export downloads with its name and is an XML workbook', async () => {
  await page.goto(base + 'ControlPointTrend.php');
  await page.locator('.chart-card').first().waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('a', { hasText: 'Export spreadsheet' }).click()]);
  assert.match(download.suggestedFilename(), /^control-point-report-\d{8}\.xls$/);
  const xml = readFileSync(await download.path(), 'utf8');
  const parsed = await page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length) return null;
    return [...doc.getElementsByTagName('Row')].map((r) => [...r.getElementsByTagName('Data')].map((d) => d.textContent));
  }, xml);
  assert.ok(parsed, 'well-formed XML');
  assert.equal(parsed.length, 3);
  assert.deepEqual(parsed[1].slice(1, 5), ['CP <1>', 'Immersion', '1', 'Open']);
  assert.equal(parsed[2][2], 'Ventilation');
});

test('a deletion larger than one request ends partial and another request finishes it', async () => {
  sql('log.db', `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)
    INSERT INTO AuditEvent (Utc, Ms, MonoMs, RunId, Tick, Severity, Category, Code, SubjectType)
    SELECT strftime('%s', 'now') - 40 * 86400 + i, 0, i, 1, i, 0, 'bus', 'KBUS_STATUS_SLOW', 'sys' FROM n;`);
  const remove = async () => {
    await page.goto(base + 'EventLog.php?range=all&cat[]=bus');
    await page.locator('select[name=mode]').selectOption('filter');
    await page.locator('button[value="1"][name=delete]').click();
    await afterPost(page, () => page.locator('.dialog button', { hasText: 'Confirm' }).click(), 60000);
    return page.locator('.alert').first().innerText();
  };
  const first = await remove();
  assert.match(first, /More events are left/);
  let rounds = 1;
  let message = first;
  while (/More events are left/.test(message) && rounds < 15) {
    message = await remove();
    rounds += 1;
  }
  assert.match(message, /^\d+ events deleted\.$/);
  assert.equal(sql('log.db', "SELECT COUNT(*) FROM AuditEvent WHERE Category = 'bus'"), '0');
  assert.equal(sql('log.db', "SELECT COUNT(*) FROM AuditEvent WHERE Category != 'bus'"), '250', 'other events kept');
});
