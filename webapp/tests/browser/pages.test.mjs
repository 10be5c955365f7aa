// Every page renders through lighttpd and php-cgi without PHP diagnostics
// or script errors, and the configuration and shelf pages change test.db.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';
import { afterPost, base, controllerShell, freshDatabases, hideDatabase, inTree, onSimulatedController, openBrowser, serverDiagnostics, serverLogLength, sql } from './lib.mjs';

let browser;
let page;
let problems;

before(async () => {
  freshDatabases();
  sql('test.db', `INSERT INTO DOAddress (Id, Name, Type) VALUES (2, 'DO 1.1', '750-530');
    INSERT INTO Room (Id, Name, Active, Length, Width) VALUES (2, 'Room A', 1, 12, 8);
    INSERT INTO Rack (Id, RoomId, Name, PositionX, PositionY, Orientation, Active, Type) VALUES (2, 2, 'Rack 1', 1, 1, 1, 1, 'S5R2');
    INSERT INTO Shelf (Id, RackId, Name, Active) VALUES (2, 2, 'Shelf 1', 1);
    INSERT INTO ControlPoint (Id, Name, Active) VALUES (2, 'CP 1', 0);
    INSERT INTO "Row" (Id, ShelfId, Name, Active, ControlPointId) VALUES (2, 2, 'Row 1', 1, 2);
    INSERT INTO LightCondition (Id, Name, Active1, OnHour1, OffHour1) VALUES (2, 'Day', 1, 6, 18);`);
  ({ browser, page, problems } = await openBrowser());
});
after(async () => { await browser?.close(); });

const pages = ['MainMenu.php', 'RoomView.php', 'RackView.php?room=2', 'ShelfView.php?rack=2', 'ControlPointTrend.php', 'EventLog.php',
  'RoomConfig.php', 'RackConfig.php?room=2', 'ShelfConfig.php?rack=2', 'LightPointConfig.php', 'LightConditionConfig.php',
  'ControlPointConfig.php', 'RunConditionConfig.php', 'TemperatureSensorConfig.php', 'HumiditySensorConfig.php',
  'PressureControllerConfig.php', 'GlobalParameterConfig.php', 'AboutPage.php', 'ContactInfo.php', 'Links.php'];

test('every page renders without PHP diagnostics or script errors', async () => {
  const from = serverLogLength();
  for (const path of pages) {
    problems.length = 0;
    const response = await page.goto(base + path);
    assert.equal(response.status(), 200, path);
    assert.match(await page.locator('.wordmark-text').innerText(), /KELVA™ Controls/, path);
    await page.waitForFunction(() => /\d\d:\d\d:\d\d/.test(document.querySelector('.clock')?.textContent || ''), null, { timeout: 5000 });
    assert.deepEqual(problems, [], `${path}: console errors`);
  }
  assert.deepEqual(serverDiagnostics(from), []);
});

test('the version page shows both versions', async () => {
  await page.goto(base + 'AboutPage.php');
  const text = await page.locator('.facts').innerText();
  assert.match(text, /14\.33/);
  assert.match(text, /Control runtime\s+(Unknown|[0-9][0-9A-Za-z.]*)/);
});

test('the version page falls back to the older runtime program', { skip: !onSimulatedController && 'needs a simulated controller' }, async () => {
  controllerShell('rm -f /usr/bin/cropctlbasic /usr/bin/cropctl; printf "\\177ELF..PLC_VER=12.7\\000.." >/usr/bin/cropctl');
  try {
    await page.goto(base + 'AboutPage.php');
    assert.match(await page.locator('.facts').innerText(), /Control runtime\s+12\.7/);
    controllerShell('printf "PLC_VER=15.2\\000" >/usr/bin/cropctlbasic');
    await page.reload();
    assert.match(await page.locator('.facts').innerText(), /Control runtime\s+15\.2/);
    controllerShell('rm -f /usr/bin/cropctlbasic /usr/bin/cropctl');
    await page.reload();
    assert.match(await page.locator('.facts').innerText(), /Control runtime\s+Unknown/);
  } finally {
    controllerShell('rm -f /usr/bin/cropctlbasic /usr/bin/cropctl');
  }
});

test('a configuration form saves and redirects', async () => {
  await page.goto(base + 'LightPointConfig.php');
  const form = page.locator('.record-new form');
  await form.locator('input[name=Name]').fill('Lamp <b>1</b>');
  await form.locator('select[name=DOAddressId]').selectOption('2');
  await form.locator('select[name=LightConditionId]').selectOption('2');
  await afterPost(page, () => form.locator('button[value=add]').click());
  assert.match(await page.locator('.alert-ok').innerText(), /added/);
  assert.equal(sql('test.db', "SELECT Name || '|' || DOAddressId || '|' || LightConditionId FROM LightPoint WHERE Id != 1"), 'Lamp <b>1</b>|2|2');
  // A reload after the redirect repeats nothing.
  await page.reload();
  assert.equal(sql('test.db', 'SELECT COUNT(*) FROM LightPoint WHERE Id != 1'), '1');
});

test('removing asks first, and cancelling keeps the record', async () => {
  await page.goto(base + 'LightPointConfig.php');
  const card = page.locator('.record', { hasText: 'Lamp <b>1</b>' });
  await card.locator('button[value=remove]').click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor({ state: 'visible' });
  assert.match(await dialog.innerText(), /Remove light point/);
  await dialog.locator('button', { hasText: 'Cancel' }).click();
  assert.equal(sql('test.db', 'SELECT COUNT(*) FROM LightPoint WHERE Id != 1'), '1');
  await card.locator('button[value=remove]').click();
  await afterPost(page, () => dialog.locator('button', { hasText: 'Confirm' }).click());
  assert.equal(sql('test.db', 'SELECT COUNT(*) FROM LightPoint WHERE Id != 1'), '0');
});

test('the shelf view row buttons change the control point', async () => {
  await page.goto(base + 'ShelfView.php?rack=2');
  const buttons = page.locator('.row-actions');
  await buttons.locator('button[value=active]').click();
  await afterPost(page, () => page.locator('.dialog button', { hasText: 'Confirm' }).click());
  await buttons.locator('button[value=immersion]').click();
  await afterPost(page, () => page.locator('.dialog button', { hasText: 'Confirm' }).click());
  assert.equal(sql('test.db', "SELECT Active || ManualImmersion || ManualVentilation FROM ControlPoint WHERE Id = 2"), '110');
  assert.match(await buttons.locator('button[value=immersion]').innerText(), /Manual immersion off/);
});

test('a row button on a page drawn before the runtime changed the flag does what it says', async () => {
  await page.goto(base + 'ShelfView.php?rack=2');
  const button = page.locator('.row-actions button[value=immersion]');
  assert.equal(await button.innerText(), 'Manual immersion off');
  // The manual time runs out while the page is open.
  sql('test.db', 'UPDATE ControlPoint SET ManualImmersion = 0 WHERE Id = 2');
  await button.click();
  await afterPost(page, () => page.locator('.dialog button', { hasText: 'Confirm' }).click());
  assert.equal(sql('test.db', 'SELECT ManualImmersion FROM ControlPoint WHERE Id = 2'), '0', 'still off, not switched on');
  assert.match(await page.locator('.alert-ok').innerText(), /Manual immersion of CP 1 was already off/);
  assert.equal(await button.innerText(), 'Manual immersion on');
});

test('the light schedule warns about a period across midnight', async () => {
  sql('test.db', 'UPDATE LightCondition SET Active2 = 1, OnHour2 = 22, OffHour2 = 6 WHERE Id = 2');
  await page.goto(base + 'LightConditionConfig.php');
  const schedule = page.locator('.schedule').first();
  assert.match(await schedule.innerText(), /06:00–18:00 \(12 h 0 min\)/);
  assert.match(await schedule.innerText(), /22:00–06:00.*runtime does not apply/);
  assert.equal(await schedule.locator('.schedule-segment').count(), 1);
});

test('a second submission within 3 seconds is ignored', async () => {
  await page.goto(base + 'TemperatureSensorConfig.php');
  const form = page.locator('.record-new form');
  await form.locator('input[name=Name]').fill('T once');
  await form.locator('input[name=MaxValue]').fill('40');
  await afterPost(page, () => form.locator('button[value=add]').dblclick());
  assert.equal(sql('test.db', "SELECT COUNT(*) FROM TSensor WHERE Name = 'T once'"), '1');
  assert.doesNotMatch(await page.locator('main').innerText(), /already exists/, 'the second post never reached the server');
});

test('the list filter hides records that do not match, ignoring case', async () => {
  sql('test.db', "INSERT INTO RVSensor (Name, MinValue, MaxValue) VALUES ('North wall', 0, 100), ('NORTH door', 0, 100), ('South', 0, 100), ('East', 0, 100), ('West', 0, 100)");
  await page.goto(base + 'HumiditySensorConfig.php');
  await page.locator('.toolbar input[type=search]').fill('north');
  await page.waitForFunction(() => document.querySelectorAll('#records .record[hidden]').length === 3);
  const visible = await page.locator('#records .record:not([hidden]) .card-title').allInnerTexts();
  assert.deepEqual(visible.sort(), ['NORTH door', 'North wall']);
});

test('auto-refresh counts down, a confirmation holds it until cancelled, a pause stays, and a blocked one only informs', async () => {
  hideDatabase('log.db', true);
  try {
    await page.goto(base + 'EventLog.php');
    const refresh = page.locator('.refresh-text');
    const label = () => document.querySelector('.refresh-text').textContent;
    assert.match(await refresh.innerText(), /Refresh in \d+ s/);
    const dialog = page.locator('.dialog');
    const askAndClose = async () => {
      await page.locator('button[name=delete]').click();
      await dialog.waitFor({ state: 'visible' });
      assert.match(await dialog.innerText(), /no events to delete/);
      assert.equal(await dialog.locator('button', { hasText: 'Confirm' }).isVisible(), false, 'nothing to confirm');
      assert.match(await refresh.innerText(), /paused/, 'held while the dialog is open');
      await dialog.locator('button', { hasText: 'Close' }).click();
      await dialog.waitFor({ state: 'hidden' });
    };
    await askAndClose();
    const counting = await page.waitForFunction(() => /Refresh in (\d+)/.exec(document.querySelector('.refresh-text').textContent)?.[1]);
    const from = Number(await counting.jsonValue());
    await page.waitForFunction((n) => Number(/Refresh in (\d+)/.exec(document.querySelector('.refresh-text').textContent)?.[1]) < n, from);

    // A pause of the user's own outlasts a cancelled dialog.
    await page.locator('.refresh button').first().click();
    await page.waitForFunction(() => /paused/.test(document.querySelector('.refresh-text').textContent));
    await askAndClose();
    assert.match(await page.evaluate(label), /paused/, 'stays paused until resumed');
    await page.locator('.refresh button').first().click();
    await page.waitForFunction(() => /Refresh in/.test(document.querySelector('.refresh-text').textContent));
  } finally {
    hideDatabase('log.db', false);
  }
});

test('asset addresses carry the digests made when the package was assembled', async () => {
  const addresses = async () => {
    await page.goto(base + 'MainMenu.php');
    return page.evaluate(() => [...document.querySelectorAll('link[href*="?v="], script[src*="?v="], img[src*="?v="]')]
      .map((e) => e.getAttribute('href') || e.getAttribute('src')));
  };
  const seen = await addresses();
  for (const file of ['assets/app.css', 'assets/app.js', 'kelva.png', 'Bioreactor.jpg', 'Tarnel.png']) {
    assert.ok(seen.some((a) => a.startsWith(`${file}?v=`)), `${file} is referenced`);
  }
  for (const address of new Set(seen)) {
    const [file, v] = address.split('?v=');
    const body = await (await page.request.get(base + file)).body();
    assert.equal(v, createHash('sha256').update(body).digest('hex').slice(0, 12), address);
  }
  // A file changed after assembly keeps its address: nothing is hashed per request.
  inTree('cp kelva.png kelva.png.keep && printf x >>kelva.png');
  try {
    assert.deepEqual(await addresses(), seen);
  } finally {
    inTree('mv kelva.png.keep kelva.png');
  }
});

test('a Save that did not touch a field keeps a stored value the form has no choice or step for', async () => {
  sql('test.db', `UPDATE Room SET Width = 8.25 WHERE Id = 2; UPDATE Rack SET Type = '' WHERE Id = 2;
    UPDATE GlobalParameters SET TimeZone = '+0100' WHERE Id = 1`);
  try {
    for (const path of ['RoomConfig.php', 'RackConfig.php?room=2', 'GlobalParameterConfig.php']) {
      await page.goto(base + path);
      const form = page.locator('.record form').first();
      assert.equal(await form.evaluate((f) => f.checkValidity()), true, `${path}: the browser would send the form`);
      await afterPost(page, () => form.locator('button[value=save]').click());
      assert.match(await page.locator('.alert-ok').innerText(), /saved/, path);
    }
    assert.equal(sql('test.db', "SELECT Width || '|' || (SELECT Type FROM Rack WHERE Id = 2) || '|' || (SELECT TimeZone FROM GlobalParameters) FROM Room WHERE Id = 2"),
      '8.25||+0100');
  } finally {
    sql('test.db', "UPDATE Room SET Width = 8 WHERE Id = 2; UPDATE Rack SET Type = 'S5R2' WHERE Id = 2; UPDATE GlobalParameters SET TimeZone = '+00:00' WHERE Id = 1");
  }
});

test('the drawer opens on a narrow screen and closes when the window widens', async () => {
  await page.setViewportSize({ width: 600, height: 800 });
  await page.goto(base + 'MainMenu.php');
  const sidebar = page.locator('.sidebar');
  await page.locator('.drawer-toggle').click();
  await page.waitForFunction(() => document.querySelector('.sidebar').classList.contains('is-open'));
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.waitForFunction(() => !document.querySelector('.sidebar').classList.contains('is-open'));
  assert.equal(await sidebar.isVisible(), true, 'the side navigation stays on wide screens');
  await page.setViewportSize({ width: 1280, height: 900 });
});
