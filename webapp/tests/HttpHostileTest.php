<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

/**
 * The pages over HTTP: PHP's own web server on loopback serves a temporary
 * copy of the pages with fresh databases. Hostile input goes against every
 * form and filter: every answer must be free of PHP diagnostics, hostile
 * text must come back escaped, and refused requests must leave the
 * databases as they were. A few accepted changes check what they write.
 */
final class HttpHostileTest extends TestCase
{
    private const XSS = '<script>alert(1)</script>';
    private const SQL = "x' OR '1'='1'; DROP TABLE ControlPoint; --";

    private static ServedCopy $served;
    private static string $dir;
    private static string $cookie = '';
    private static string $token = '';

    public static function setUpBeforeClass(): void
    {
        self::$served = new ServedCopy();
        self::$dir = self::$served->dir;
        $test = self::$served->db('test.db');
        $test->exec("INSERT INTO DOAddress (Id, Name, Type) VALUES (2, 'DO 1.1', '750-530')");
        $test->exec("INSERT INTO TSensor (Id, Name, MinValue, MaxValue) VALUES (2, 'T1', 0, 40)");
        $test->exec("INSERT INTO Room (Id, Name, Active, Length, Width) VALUES (2, 'Room 1', 1, 10, 6)");
        $test->exec("INSERT INTO Rack (Id, RoomId, Name, Active, Type) VALUES (2, 2, 'Rack 1', 1, 'S5R2')");
        $test->exec("INSERT INTO Shelf (Id, RackId, Name, Active) VALUES (2, 2, 'Shelf 1', 1)");
        $test->exec("INSERT INTO ControlPoint (Id, Name, Active) VALUES (2, 'CP 1', 1)");
        $test->exec("INSERT INTO \"Row\" (Id, ShelfId, Name, Active, ControlPointId) VALUES (2, 2, 'Row 1', 1, 2)");
        $test->exec("INSERT INTO LightPoint (Id, Name) VALUES (2, 'LP 1')");
        Fixture::event(self::$served->db('log.db'), ['Code' => 'RUNTIME_START', 'Details' => '{"version":"15.0.1","pid":9}', 'SubjectName' => self::XSS]);
        [, , $body] = self::request('GET', 'LightPointConfig.php');
        preg_match('/name="token" value="([0-9a-f]{64})"/', $body, $m);
        self::$token = $m[1] ?? '';
    }

    public static function tearDownAfterClass(): void
    {
        self::$served->stop();
    }

    /**
     * One request of the test's browser: same origin unless told otherwise,
     * with the session cookie it was given.
     *
     * @return array{0:int, 1:array<string,string>, 2:string}
     */
    private static function request(string $method, string $path, array $fields = [], array $headers = []): array
    {
        $headers += ['Origin' => 'http://' . self::$served->host];
        if (self::$cookie !== '') {
            $headers['Cookie'] = self::$cookie;
        }
        $r = self::$served->request($method, $path, $fields, $headers);
        foreach ($r['cookies'] as $cookie) {
            if (str_starts_with($cookie, 'KELVASESSID=')) {
                self::$cookie = $cookie;
            }
        }
        return [$r['status'], $r['headers'], $r['body']];
    }

    /** Every row of every table of test.db, and the event count of log.db. */
    private static function snapshot(): string
    {
        $db = new PDO('sqlite:' . self::$dir . '/test.db');
        $out = '';
        foreach ($db->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")->fetchAll(PDO::FETCH_COLUMN) as $t) {
            $out .= $t . json_encode($db->query('SELECT * FROM "' . $t . '" ORDER BY 1')->fetchAll(PDO::FETCH_ASSOC)) . "\n";
        }
        $log = new PDO('sqlite:' . self::$dir . '/log.db');
        return $out . 'events ' . $log->query('SELECT COUNT(*) FROM AuditEvent')->fetchColumn();
    }

    private function assertClean(int $status, string $body, string $case): void
    {
        $this->assertLessThan(500, $status, "$case: status");
        $this->assertDoesNotMatchRegularExpression('/(Warning|Notice|Deprecated|Fatal error|Parse error|Uncaught)\b.*(on line|in \/)/', $body, "$case: PHP diagnostics");
        $this->assertStringNotContainsString(self::XSS, $body, "$case: unescaped markup");
    }

    /** Form posts that must change nothing: [page, fields, extra headers]. */
    public static function refusedPosts(): array
    {
        $long = str_repeat('A', 5000);
        $pages = [
            'LightPointConfig.php' => ['Name' => 'L', 'Active' => '1', 'LightConditionId' => '1', 'DOAddressId' => '2', 'ExtraInformation' => ''],
            'TemperatureSensorConfig.php' => ['Name' => 'T2', 'AIAddressId' => '1', 'MinValue' => '0', 'MaxValue' => '40'],
            'HumiditySensorConfig.php' => ['Name' => 'H', 'AIAddressId' => '1', 'MinValue' => '0', 'MaxValue' => '100'],
            'PressureControllerConfig.php' => ['Name' => 'P', 'Active' => '1', 'AOAddressId' => '1', 'MinValue' => '0', 'MaxValue' => '4'],
            'ControlPointConfig.php' => ['Name' => 'C', 'Active' => '1', 'DOAddressImmersionId' => '2', 'DOAddressVentilationId' => '1',
                'RunCondition1Id' => '1', 'RunCondition2Id' => '1', 'RunCondition3Id' => '1', 'RunCondition4Id' => '1', 'RunCondition5Id' => '1', 'ExtraInformation' => ''],
            'RoomConfig.php' => ['Name' => 'R', 'Active' => '1', 'Length' => '5', 'Width' => '5', 'TSensorId' => '2', 'RVSensorId' => '1'],
            'RackConfig.php?room=2' => ['Name' => 'K', 'Active' => '1', 'PositionX' => '1', 'PositionY' => '1', 'Orientation' => '1', 'Type' => 'S3R2'],
            'ShelfConfig.php?rack=2' => ['kind' => 'shelf', 'Name' => 'S', 'Active' => '1', 'LightPointId' => '2'],
            'GlobalParameterConfig.php' => ['PostLAFImmersionStart' => '10', 'PostLAFImmersionDuration' => '60', 'PostLAFImmersionPressure' => '1',
                'MaximumSimultaneousValves' => '2', 'TimeZone' => '+01:00'],
        ];
        $cases = [];
        foreach ($pages as $page => $good) {
            $action = $page === 'GlobalParameterConfig.php' ? 'save' : 'add';
            $ok = $good + ['action' => $action];
            $cases["$page without token"] = [$page, $ok, [], 403];
            $cases["$page wrong token"] = [$page, $ok + ['token' => str_repeat('0', 64)], [], 403];
            $cases["$page foreign origin"] = [$page, $ok + ['token' => '@'], ['Origin' => 'http://evil.example'], 403];
            $cases["$page cross-site fetch"] = [$page, $ok + ['token' => '@'], ['Sec-Fetch-Site' => 'cross-site'], 403];
            $first = array_key_first(array_diff_key($good, ['kind' => 1]));
            $cases["$page over-long value"] = [$page, [$first => $long] + $ok + ['token' => '@'], [], 303];
            $cases["$page SQL as a number"] = [$page, array_map(static fn ($v) => is_numeric($v) ? self::SQL : $v, $ok) + ['token' => '@'], [], 303];
            $cases["$page array where text expected"] = [$page, [$first => ['x']] + $ok + ['token' => '@'], [], 303];
            $cases["$page unknown action"] = [$page, ['action' => 'drop'] + $ok + ['token' => '@'], [], 303];
            if ($action === 'add') {
                $cases["$page save of the placeholder row"] = [$page, ['action' => 'save', 'id' => '1'] + $ok + ['token' => '@'], [], 303];
            }
            $cases["$page id overflow"] = [$page, ['action' => 'remove', 'id' => '99999999999999999999'] + $ok + ['token' => '@'], [], 303];
        }
        $cases['sensor reference that does not exist'] = ['TemperatureSensorConfig.php', ['AIAddressId' => '77'] + $pages['TemperatureSensorConfig.php'] + ['action' => 'add', 'token' => '@'], [], 303];
        $cases['duplicate sensor name'] = ['TemperatureSensorConfig.php', ['Name' => 'T1'] + $pages['TemperatureSensorConfig.php'] + ['action' => 'add', 'token' => '@'], [], 303];
        $cases['rack type outside the list'] = ['RackConfig.php?room=2', ['Type' => "S5R2'--"] + $pages['RackConfig.php?room=2'] + ['action' => 'add', 'token' => '@'], [], 303];
        $cases['time zone outside the list'] = ['GlobalParameterConfig.php', ['TimeZone' => "+01:00'); DROP TABLE Room;--"] + $pages['GlobalParameterConfig.php'] + ['action' => 'save', 'token' => '@'], [], 303];
        $cases['row of a shelf on another rack'] = ['ShelfConfig.php?rack=2', ['kind' => 'row', 'shelf' => '1', 'action' => 'add', 'Name' => 'X', 'Active' => '1', 'ControlPointId' => '2', 'token' => '@'], [], 303];
        $cases['row toggle with a column name'] = ['ShelfView.php?rack=2', ['toggle' => 'Name', 'cp' => '2', 'token' => '@'], [], 303];
        $cases['row toggle of a foreign control point'] = ['ShelfView.php?rack=2', ['toggle' => 'active', 'cp' => '2 OR 1=1', 'token' => '@'], [], 303];
        $cases['row toggle without token'] = ['ShelfView.php?rack=2', ['toggle' => 'active', 'cp' => '2'], [], 403];
        foreach (['9', '31', self::SQL, '', '1e1'] as $days) {
            $cases["retention $days"] = ['EventLog.php', ['action' => 'retention', 'days' => $days, 'token' => '@'], [], 303];
        }
        $cases['retention without token'] = ['EventLog.php', ['action' => 'retention', 'days' => '20'], [], 403];
        $cases['delete without token'] = ['EventLog.php', ['action' => 'delete', 'mode' => 'all'], [], 403];
        $cases['delete from a foreign origin'] = ['EventLog.php', ['action' => 'delete', 'mode' => 'all', 'token' => '@'], ['Origin' => 'null'], 403];
        $cases['delete unknown mode'] = ['EventLog.php', ['action' => 'delete', 'mode' => "all' --", 'token' => '@'], [], 303];
        $cases['delete older than 0 days'] = ['EventLog.php', ['action' => 'delete', 'mode' => 'older', 'days' => '0', 'token' => '@'], [], 303];
        $cases['delete by a broken filter'] = ['EventLog.php?cat[]=nope', ['action' => 'delete', 'mode' => 'filter', 'token' => '@'], [], 303];
        return $cases;
    }

    /** @dataProvider refusedPosts */
    public function testRefusedPostsChangeNothing(string $page, array $fields, array $headers, int $status): void
    {
        if (($fields['token'] ?? null) === '@') {
            $fields['token'] = self::$token;
        }
        $before = self::snapshot();
        [$code, $h, $body] = self::request('POST', $page, $fields, $headers);
        $this->assertSame($status, $code, $page);
        $this->assertClean($code, $body, $page);
        $this->assertSame($before, self::snapshot(), 'the databases are unchanged');
        if ($code === 303) {
            [$code, , $body] = self::request('GET', $h['location']);
            $this->assertClean($code, $body, 'page after redirect');
            $this->assertStringContainsString('alert-error', $body, 'the refusal is explained');
        }
    }

    public function testHostileTextIsStoredAsGivenAndShownEscaped(): void
    {
        $name = self::XSS . self::SQL;
        [$code, $h] = self::request('POST', 'LightPointConfig.php', ['token' => self::$token, 'action' => 'add', 'Name' => $name,
            'Active' => '1', 'LightConditionId' => '1', 'DOAddressId' => '2', 'ExtraInformation' => '"quoted" & <b>bold</b>']);
        $this->assertSame(303, $code);
        $this->assertSame('LightPointConfig.php', $h['location'], 'redirects back to the page');
        $db = new PDO('sqlite:' . self::$dir . '/test.db');
        $row = $db->query("SELECT * FROM LightPoint WHERE Id != 1 ORDER BY Id DESC LIMIT 1")->fetch(PDO::FETCH_ASSOC);
        $this->assertSame($name, $row['Name']);
        $this->assertSame('"quoted" & <b>bold</b>', $row['ExtraInformation']);
        $this->assertNotFalse($db->query('SELECT COUNT(*) FROM ControlPoint')->fetchColumn(), 'ControlPoint still there');
        [$code, , $body] = self::request('GET', 'LightPointConfig.php');
        $this->assertClean($code, $body, 'list');
        $this->assertStringContainsString(htmlspecialchars(self::XSS, ENT_QUOTES | ENT_HTML5), $body);
        $this->assertStringNotContainsString('<b>bold</b>', $body);
    }

    private function post(string $page, array $fields): void
    {
        [$code, $h] = self::request('POST', $page, $fields + ['token' => self::$token]);
        $this->assertSame(303, $code, $page);
        [, , $body] = self::request('GET', $h['location']);
        $this->assertStringContainsString('alert-ok', $body, $page);
    }

    public function testAddingARackCreatesItsShelvesAndRowsAndRemovingTakesThemAlong(): void
    {
        $db = new PDO('sqlite:' . self::$dir . '/test.db');
        $this->post('RackConfig.php?room=2', ['action' => 'add', 'Name' => 'New rack', 'Active' => '1', 'PositionX' => '2.5',
            'PositionY' => '4', 'Orientation' => '0', 'Type' => 'S3R2']);
        $rack = $db->query("SELECT * FROM Rack WHERE Name = 'New rack'")->fetch(PDO::FETCH_ASSOC);
        $this->assertSame([2, 2.5, 4.0, 0, 'S3R2'], [(int) $rack['RoomId'], (float) $rack['PositionX'], (float) $rack['PositionY'], (int) $rack['Orientation'], $rack['Type']]);
        $id = (int) $rack['Id'];
        $this->assertSame(3, (int) $db->query("SELECT COUNT(*) FROM Shelf WHERE RackId = $id")->fetchColumn());
        $this->assertSame(6, (int) $db->query("SELECT COUNT(*) FROM \"Row\" WHERE ShelfId IN (SELECT Id FROM Shelf WHERE RackId = $id)")->fetchColumn());

        $this->post('RackConfig.php?room=2', ['action' => 'remove', 'id' => (string) $id]);
        $this->assertSame(0, (int) $db->query("SELECT COUNT(*) FROM Shelf WHERE RackId = $id")->fetchColumn());
        $this->assertSame(1, (int) $db->query('SELECT COUNT(*) FROM "Row" WHERE Id = 2')->fetchColumn(), 'rows of other racks stay');
    }

    public function testRemovingARunConditionPointsItsReferencesAtThePlaceholder(): void
    {
        $db = new PDO('sqlite:' . self::$dir . '/test.db');
        $db->exec("INSERT INTO RunCondition (Id, Name) VALUES (5, 'Seedling')");
        $db->exec('UPDATE ControlPoint SET RunCondition2Id = 5, RunCondition4Id = 5 WHERE Id = 2');
        $this->post('RunConditionConfig.php', ['action' => 'remove', 'id' => '5']);
        $this->assertSame(['1', '1', '1', '1', '1'], array_map('strval', $db->query(
            'SELECT RunCondition1Id, RunCondition2Id, RunCondition3Id, RunCondition4Id, RunCondition5Id FROM ControlPoint WHERE Id = 2')->fetch(PDO::FETCH_NUM)));
        $this->assertFalse($db->query('SELECT 1 FROM RunCondition WHERE Id = 5')->fetchColumn());
    }

    public function testRowButtonSetsOneControlPointFlag(): void
    {
        $db = new PDO('sqlite:' . self::$dir . '/test.db');
        $before = array_map('intval', $db->query('SELECT Active, ManualImmersion, ManualVentilation FROM ControlPoint WHERE Id = 2')->fetch(PDO::FETCH_NUM));
        [$code, $h] = self::request('POST', 'ShelfView.php?rack=2', ['token' => self::$token, 'toggle' => 'immersion', 'to' => (string) (1 - $before[1]), 'cp' => '2']);
        $this->assertSame(303, $code);
        $this->assertSame('ShelfView.php?rack=2', $h['location']);
        $after = array_map('intval', $db->query('SELECT Active, ManualImmersion, ManualVentilation FROM ControlPoint WHERE Id = 2')->fetch(PDO::FETCH_NUM));
        $this->assertSame([$before[0], 1 - $before[1], $before[2]], $after);
    }

    /** Filters and ids in page addresses. */
    public static function hostileAddresses(): array
    {
        $q = static fn (array $p) => http_build_query($p);
        return [
            ['EventLog.php?' . $q(['range' => self::SQL, 'sev' => '9', 'q' => self::XSS, 'subject' => 'cp:' . self::SQL])],
            ['EventLog.php?' . $q(['cat' => [self::XSS, 'valve'], 'q' => str_repeat('%', 65)])],
            ['EventLog.php?' . $q(['cat' => ['x' => ['y' => 'z']], 'range' => ['a'], 'sev' => ['1'], 'q' => ['x'], 'subject' => ['cp:1']])],
            ['EventLog.php?' . $q(['before' => '1e400', 'after' => '-1'])],
            ['EventLog.php?' . $q(['q' => "\xff\xfe\x00"])],
            ['EventLog.php?' . $q(['export' => 'csv', 'q' => self::SQL, 'cat' => [self::XSS]])],
            ['EventLog.php?' . $q(['export' => ['csv']])],
            ['EventLog.php?' . $q(['q' => self::XSS])],
            ['RackView.php?room=' . rawurlencode(self::SQL)], ['RackView.php?room[]=2'], ['RackView.php?room=99999999999999999999'],
            ['ShelfView.php?rack=-1'], ['ShelfView.php?rack=' . rawurlencode(self::XSS)],
            ['RackConfig.php?room=1'], ['ShelfConfig.php?rack=0x2'],
            ['ControlPointTrend.php?x=' . rawurlencode(self::XSS)], ['ExportReport.php?' . $q(['hours' => self::SQL])],
            ['LightPointConfig.php?action=remove&id=2'],
            ['MainMenu.php/' . rawurlencode(self::XSS)],
        ];
    }

    /** @dataProvider hostileAddresses */
    public function testHostileAddressesAreAnsweredCleanly(string $path): void
    {
        $before = self::snapshot();
        [$code, , $body] = self::request('GET', $path);
        $this->assertClean($code, $body, $path);
        $this->assertSame($before, self::snapshot(), 'reading changes nothing');
    }

    public function testPartialsAreNotServedOnTheirOwn(): void
    {
        foreach (glob(self::$dir . '/partials/*.php') as $part) {
            [$code, , $body] = self::request('GET', 'partials/' . basename($part));
            $this->assertSame(404, $code, basename($part));
            $this->assertSame('', $body, basename($part));
        }
    }

    public function testEventLogWithoutLogDbExplainsInsteadOfFailing(): void
    {
        $path = self::$dir . '/log.db';
        rename($path, $path . '.away');
        try {
            [$code, , $body] = self::request('GET', 'EventLog.php');
            $this->assertSame(200, $code);
            $this->assertClean($code, $body, 'no log.db');
            $this->assertStringContainsString('log.db does not exist', $body);
            $this->assertFileDoesNotExist($path, 'the page does not create log.db');
        } finally {
            rename($path . '.away', $path);
        }
    }

    public function testServerLoggedNoPhpDiagnostics(): void
    {
        foreach (['MainMenu.php', 'RoomView.php', 'RackView.php?room=2', 'ShelfView.php?rack=2', 'ShelfConfig.php?rack=2', 'RackConfig.php?room=2',
            'EventLog.php', 'ControlPointTrend.php', 'AboutPage.php', 'RunConditionConfig.php', 'LightConditionConfig.php'] as $page) {
            [$code, , $body] = self::request('GET', $page);
            $this->assertSame(200, $code, $page);
            $this->assertClean($code, $body, $page);
        }
        $log = (string) file_get_contents(self::$dir . '/server.log');
        $this->assertDoesNotMatchRegularExpression('/PHP (Warning|Notice|Deprecated|Fatal|Parse)|KELVA: /', $log);
    }
}
