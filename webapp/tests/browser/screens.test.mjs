// Every page with a small plant's worth of data: rooms with sensors, racks
// on the plan, shelves with rows and control points, a valve log of the
// last days and an event log. Each page must render without PHP
// diagnostics or script errors; a full-page screenshot of each is written
// to $KELVA_SCREENSHOTS (build/screenshots/webapp by the runner), so a
// change of the pages can be looked at before and after.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { base, freshDatabases, openBrowser, serverDiagnostics, serverLogLength, sql } from './lib.mjs';

const shots = process.env.KELVA_SCREENSHOTS || '';
let browser;
let page;
let problems;

before(async () => {
  freshDatabases();
  sql('test.db', `
    INSERT INTO DOAddress (Id, Name, Type) VALUES (2, 'DO 1.1', '750-530'), (3, 'DO 1.2', '750-530'), (4, 'DO 1.3', '750-530'),
      (5, 'DO 1.4', '750-530'), (6, 'DO 1.5', '750-530'), (7, 'DO 1.6', '750-530'), (8, 'DO 1.7', '750-530');
    INSERT INTO AIAddress (Id, Name, Type, Value) VALUES (2, 'AI 2.1', '750-466', 18000), (3, 'AI 2.2', '750-466', 24000);
    INSERT INTO AOAddress (Id, Name, Type) VALUES (2, 'AO 3.1', '750-559');
    INSERT INTO TSensor (Id, Name, AIAddressId, MinValue, MaxValue) VALUES (2, 'Room A air', 2, 0, 40);
    INSERT INTO RVSensor (Id, Name, AIAddressId, MinValue, MaxValue) VALUES (2, 'Room A humidity', 3, 0, 100);
    INSERT INTO Room (Id, Name, Active, Length, Width, TSensorId, RVSensorId) VALUES (2, 'Room A', 1, 12, 8, 2, 2), (3, 'Room B', 1, 10, 6, 1, 1);
    INSERT INTO Rack (Id, RoomId, Name, PositionX, PositionY, Orientation, Active, Type) VALUES
      (2, 2, 'Rack 1', 1, 1, 1, 1, 'S3R2'), (3, 2, 'Rack 2', 1, 3, 1, 1, 'S5R2'), (4, 2, 'Rack 3', 6, 5, 0, 0, 'S5R4');
    INSERT INTO LightCondition (Id, Name, Active1, OnHour1, OffHour1, Active2, OnHour2, OffHour2) VALUES (2, 'Long day', 1, 5, 12, 1, 13, 23);
    INSERT INTO LightPoint (Id, Name, Active, LightConditionId, DOAddressId) VALUES (2, 'Lamps rack 1', 1, 2, 8);
    INSERT INTO RunCondition (Id, Name, RunPeriod, ImmersionFrequency, ImmersionDuration, ImmersionPressure, VentilationFrequency, VentilationDuration)
      VALUES (2, 'Lettuce', 35, 240, 300, 1.2, 60, 120);
    INSERT INTO ControlPoint (Id, Name, Active, DOAddressImmersionId, DOAddressVentilationId, RunCondition1Id, ManualImmersion) VALUES
      (2, 'CP 1', 1, 2, 3, 2, 0), (3, 'CP 2', 1, 4, 5, 2, 1), (4, 'CP 3', 0, 6, 7, 2, 0);
    INSERT INTO Shelf (Id, RackId, Name, Active, LightPointId) VALUES (2, 2, 'Shelf 1', 1, 2), (3, 2, 'Shelf 2', 1, 1);
    INSERT INTO "Row" (Id, ShelfId, Name, Active, ControlPointId) VALUES (2, 2, 'Row 1', 1, 2), (3, 2, 'Row 2', 1, 3), (4, 3, 'Row 1', 1, 4), (5, 3, 'Row 2', 1, 1);
    INSERT INTO PressureController (Id, Name, Active, AOAddressId, MinValue, MaxValue) VALUES (2, 'Main pump', 1, 2, 0, 4);
    UPDATE GlobalParameters SET PostLAFImmersionStart = 600, PostLAFImmersionDuration = 120, PostLAFImmersionPressure = 1.5,
      MaximumSimultaneousValves = 2, TimeZone = '+01:00' WHERE Id = 1;`);
  // Valve log: CP 1 and CP 2 immersed every four hours up to now; CP 3 went
  // quiet three days ago.
  sql('log.db', `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 46)
    INSERT INTO ControlPointLogging (Timestamp, Name, Type, Block, Value, PostLAFBusy, FastDrainageBusy)
    SELECT datetime('now', 'localtime', '-' || (i * 240 - m - d) || ' minutes'), cp, t, 1, v, 0, 0
    FROM n, (SELECT 'CP 1' AS cp, 5 AS m UNION ALL SELECT 'CP 2', 65 UNION ALL SELECT 'CP 3', -4320),
      (SELECT 0 AS t, 1 AS v, 0 AS d UNION ALL SELECT 0, 0, 5 UNION ALL SELECT 1, 1, 6 UNION ALL SELECT 1, 0, 8)
    WHERE i * 240 - m - d > 0 AND i * 240 - m < 194 * 60
    ORDER BY i DESC, d, cp;`);
  sql('log.db', `INSERT INTO AuditEvent (Utc, Ms, MonoMs, RunId, Tick, Severity, Category, Code, SubjectType, SubjectId, SubjectName, Output, Value, Reason, Details) VALUES
    (strftime('%s', 'now') - 3600, 120, 1, 5000, 1, 1, 'system', 'RUNTIME_START', 'sys', NULL, NULL, NULL, NULL, NULL, '{"version":"15.0.1","pid":412}'),
    (strftime('%s', 'now') - 3500, 0, 2, 5000, 100, 1, 'valve', 'VALVE_OPEN_CMD', 'cp', 2, 'CP 1', '1.1', NULL, 'SCHEDULE', '{"valve":"immersion"}'),
    (strftime('%s', 'now') - 3500, 4, 3, 5000, 100, 1, 'output', 'OUTPUT_APPLIED', 'do', 2, NULL, '1.1', 1, 'WRITTEN', '{"ms":4}'),
    (strftime('%s', 'now') - 1800, 0, 4, 5000, 1900, 2, 'manual', 'MANUAL_ON', 'cp', 3, 'CP 2', '1.3', NULL, 'USER', '{"valve":"immersion"}'),
    (strftime('%s', 'now') - 1800, 2, 5, 5000, 1900, 3, 'output', 'OUTPUT_NOT_APPLIED', 'do', 4, NULL, '1.3', 1, 'KBUS_ERROR', NULL),
    (strftime('%s', 'now') - 600, 0, 6, 5000, 3000, 1, 'light', 'LIGHT_ON', 'lp', 2, 'Lamps rack 1', '1.7', NULL, 'WINDOW_2', NULL);`);
  ({ browser, page, problems } = await openBrowser());
  if (shots) mkdirSync(shots, { recursive: true });
});
after(async () => { await browser?.close(); });

const pages = ['MainMenu.php', 'RoomView.php', 'RackView.php?room=2', 'ShelfView.php?rack=2', 'ControlPointTrend.php', 'EventLog.php',
  'RoomConfig.php', 'RackConfig.php?room=2', 'ShelfConfig.php?rack=2', 'LightPointConfig.php', 'LightConditionConfig.php',
  'ControlPointConfig.php', 'RunConditionConfig.php', 'TemperatureSensorConfig.php', 'HumiditySensorConfig.php',
  'PressureControllerConfig.php', 'GlobalParameterConfig.php', 'AboutPage.php', 'ContactInfo.php', 'Links.php'];

test('every page renders a plant\'s data without errors', async () => {
  const from = serverLogLength();
  for (const path of pages) {
    problems.length = 0;
    const response = await page.goto(base + path);
    assert.equal(response.status(), 200, path);
    if (path === 'ControlPointTrend.php') {
      await page.locator('.chart-card canvas').nth(2).waitFor();
      assert.deepEqual(await page.locator('.chart-card .card-title').allInnerTexts(), ['CP 1', 'CP 2', 'CP 3']);
      // CP 3 went quiet days ago; its chart still ends now, like the others.
      const windows = await page.locator('.chart-card').evaluateAll((cards) => cards.map((c) => [Number(c.dataset.windowStart), Number(c.dataset.windowEnd)]));
      const now = Number(sql('log.db', "SELECT strftime('%s', datetime('now', 'localtime'))"));
      for (const [start, end] of windows) {
        assert.deepEqual([start, end], windows[0], 'every chart has the same window');
        assert.ok(Math.abs(end - now) < 120, `the window ends now (${end} vs ${now})`);
        assert.equal(end - start, 194 * 3600);
      }
    }
    assert.deepEqual(problems, [], `${path}: console errors`);
    if (shots) {
      // Freeze the countdown and the clock so that two runs differ only
      // where the pages do.
      await page.evaluate(() => { for (const e of document.querySelectorAll('.refresh-text, .clock')) e.style.visibility = 'hidden'; });
      await page.screenshot({ path: join(shots, path.replace(/\.php.*$/, '') + '.png'), fullPage: true });
    }
  }
  assert.deepEqual(serverDiagnostics(from), []);
});
