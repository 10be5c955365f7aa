<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

final class AuditMaintenanceTest extends TestCase
{
    private string $dir;

    protected function setUp(): void
    {
        $this->dir = Fixture::dir();
    }

    protected function tearDown(): void
    {
        Fixture::removeDir($this->dir);
    }

    private function stored(PDO $test): mixed
    {
        return $test->query("SELECT Value FROM RuntimeSetting WHERE Key = 'audit.retention_days'")->fetchColumn();
    }

    public function testRetentionOutOfRangeIsRefusedAndTheStoredValueStays(): void
    {
        $test = Fixture::database($this->dir . '/test.db', 'test.sql');
        $this->assertSame(14, audit_retention($test), 'default without a row');
        $this->assertNull(audit_set_retention($test, '21'));
        foreach (['9', '31', '0', '-14', '20.5', '1e1', ' ', "21\n1", null] as $bad) {
            $this->assertNotNull(audit_set_retention($test, $bad), var_export($bad, true));
            $this->assertSame('21', $this->stored($test), var_export($bad, true));
        }
        $this->assertSame(21, audit_retention($test));
        $this->assertNull(audit_set_retention($test, '10'));
        $this->assertNull(audit_set_retention($test, '30'));
        $this->assertSame('30', $this->stored($test), 'the bounds themselves are allowed');
    }

    public function testRetentionCreatesTheSettingsTableAndIgnoresABadStoredValue(): void
    {
        $test = Fixture::database($this->dir . '/test.db', 'test.sql');
        $test->exec('DROP TABLE RuntimeSetting');
        $this->assertSame(14, audit_retention($test));
        $this->assertNull(audit_set_retention($test, '12'));
        $this->assertSame('12', $this->stored($test));
        $test->exec("UPDATE RuntimeSetting SET Value = '5' WHERE Key = 'audit.retention_days'");
        $this->assertSame(14, audit_retention($test), 'out of range stored value reads as the default');
    }

    private function fill(PDO $log, int $n, array $cols = []): void
    {
        $log->beginTransaction();
        for ($i = 0; $i < $n; $i++) {
            Fixture::event($log, $cols);
        }
        $log->commit();
    }

    public function testDeletionPastItsBudgetEndsPartialAndASecondRequestFinishes(): void
    {
        $path = $this->dir . '/log.db';
        $log = Fixture::database($path, 'log.sql');
        $now = time();
        $this->fill($log, 9000, ['Category' => 'valve', 'Utc' => $now - 100]);
        $this->fill($log, 300, ['Category' => 'light', 'Utc' => $now - 100]);
        [$f] = audit_parse_filters(['cat' => ['valve']]);

        // A used-up budget stops after the first whole batch.
        $first = audit_delete($path, 'filter', $f, 0, $now, 0, 50, 2000);
        $this->assertTrue($first['partial']);
        $this->assertSame(2000, $first['deleted']);

        $second = audit_delete($path, 'filter', $f, 0, $now);
        $this->assertFalse($second['partial']);
        $this->assertSame(7000, $second['deleted']);
        $this->assertSame(300, (int) $log->query('SELECT COUNT(*) FROM AuditEvent')->fetchColumn(), 'other categories kept');
    }

    public function testADeletionCutShortByABusyLogEndsPartialWithTheCountDeleted(): void
    {
        $path = $this->dir . '/log.db';
        $log = Fixture::database($path, 'log.sql');
        $this->fill($log, 5000);
        [$f] = audit_parse_filters([]);
        $holder = new PDO('sqlite:' . $path);
        $locked = false;
        try {
            // Another writer takes log.db during the pause after the first batch.
            $lockInPause = static function () use ($holder, &$locked): void {
                if (!$locked) {
                    $holder->exec('BEGIN EXCLUSIVE');
                    $locked = true;
                }
            };
            $this->assertSame(['deleted' => 2000, 'partial' => true, 'busy' => true],
                audit_delete($path, 'all', $f, 0, time(), pause: $lockInPause, busyMs: 20));
            $this->assertSame(['deleted' => 0, 'partial' => true, 'busy' => true],
                audit_delete($path, 'all', $f, 0, time(), busyMs: 20), 'busy from the start: nothing deleted, and said so');
        } finally {
            if ($locked) {
                $holder->exec('ROLLBACK');
            }
        }
        $this->assertSame(3000, (int) $log->query('SELECT COUNT(*) FROM AuditEvent')->fetchColumn(), 'the deleted batch stays deleted');
        $this->assertSame(['deleted' => 3000, 'partial' => false, 'busy' => false], audit_delete($path, 'all', $f, 0, time()));
    }

    public function testDeletionOlderThanDaysAndAll(): void
    {
        $path = $this->dir . '/log.db';
        $log = Fixture::database($path, 'log.sql');
        $now = 1_800_000_000;
        $this->fill($log, 3, ['Utc' => $now - 3 * 86400]);
        $this->fill($log, 2, ['Utc' => $now - 86400 + 60]);
        [$f] = audit_parse_filters([]);
        $this->assertSame(['deleted' => 3, 'partial' => false, 'busy' => false], audit_delete($path, 'older', $f, 2, $now));
        $this->assertSame(['deleted' => 0, 'partial' => false, 'busy' => false], audit_delete($path, 'older', $f, 1, $now));
        $this->assertSame(['deleted' => 2, 'partial' => false, 'busy' => false], audit_delete($path, 'all', $f, 0, $now));
    }

    public function testCsvExportQuotesFieldsAndDefusesFormulas(): void
    {
        $this->assertSame('plain', audit_csv_cell('plain'));
        $this->assertSame('"a,b"', audit_csv_cell('a,b'));
        $this->assertSame('"say ""hi"""', audit_csv_cell('say "hi"'));
        $this->assertSame("\"two\r\nlines\"", audit_csv_cell("two\r\nlines"));
        foreach (['=1+1', '+1', '-2', '@SUM(A1)', "\tx"] as $formula) {
            $this->assertSame("'", audit_csv_cell($formula)[0], $formula);
        }
        $this->assertSame('"\'=HYPERLINK(""x"",""y"")"', audit_csv_cell('=HYPERLINK("x","y")'));
        $this->assertSame('-3', audit_csv_cell(-3), 'numbers stay numbers');
        $this->assertSame('', audit_csv_cell(null));
    }

    public function testCsvExportIsOldestFirstAndCapped(): void
    {
        $log = Fixture::database($this->dir . '/log.db', 'log.sql');
        $now = 1_800_000_000;
        $this->fill($log, 5, ['Utc' => $now - 50, 'Code' => 'CP_ADDED', 'SubjectType' => 'cp', 'SubjectId' => 3, 'SubjectName' => '=cmd|calc', 'Reason' => '=2+3']);
        [$f] = audit_parse_filters([]);
        $out = fopen('php://memory', 'w+b');
        $this->assertSame(3, audit_export($log, $f, $now, '+0130', $out, 3));
        rewind($out);
        $lines = [];
        while (($cells = fgetcsv($out, null, ',', '"', '')) !== false) {
            $lines[] = $cells;
        }
        $this->assertCount(4, $lines);
        $this->assertSame('Controller time (UTC+01:30)', $lines[0][1]);
        $this->assertSame(['3', '4', '5'], array_column(array_slice($lines, 1), 0), 'the newest rows, oldest first');
        $this->assertSame(gmdate('Y-m-d H:i:s', $now - 50 + 5400) . '.000', $lines[1][1]);
        $this->assertSame("'=2+3", $lines[1][11], 'reason cell defused');
        $this->assertSame('Control point =cmd|calc was added.', $lines[1][6]);
        $this->assertSame('event-log-' . gmdate('Ymd-Hi', $now + 5400) . '.csv', audit_export_name($now, '+0130'));
    }
}
