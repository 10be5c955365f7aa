<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

/**
 * Busy and damaged databases over HTTP: every page answers a busy
 * database with 503 and a damaged one with 500, each as one whole page
 * with its sentence, and reads of log.db wait once for its busy timeout
 * instead of going through the retries of test.db's writes. The served
 * copies wait milliseconds where the controller waits seconds.
 */
final class HttpBusyTest extends TestCase
{
    private const LOG_BUSY_MS = 200;
    private const REPORT_BUSY_MS = 300;
    private const PAUSE_US = 1500000;

    private static ServedCopy $quick;
    private static ServedCopy $slowRetry;
    private static string $pristine;

    public static function setUpBeforeClass(): void
    {
        self::$quick = new ServedCopy(['KELVA_BUSY_MS' => 50, 'KELVA_BUSY_PAUSE_US' => 10000, 'KELVA_LOG_BUSY_MS' => 50, 'KELVA_REPORT_BUSY_MS' => 50]);
        self::$quick->db('test.db')->exec("
            INSERT INTO Room (Id, Name, Active, Length, Width) VALUES (2, 'Room 1', 1, 10, 6);
            INSERT INTO Rack (Id, RoomId, Name, Active, Type) VALUES (2, 2, 'Rack 1', 1, 'S5R2');
            INSERT INTO LightPoint (Id, Name) VALUES (2, 'LP 1');");
        self::$pristine = (string) file_get_contents(self::$quick->dir . '/test.db');
        // Retries of test.db a long pause apart, so that a read of log.db
        // that went through them would show.
        self::$slowRetry = new ServedCopy(['KELVA_LOG_BUSY_MS' => self::LOG_BUSY_MS, 'KELVA_REPORT_BUSY_MS' => self::REPORT_BUSY_MS,
            'KELVA_BUSY_PAUSE_US' => self::PAUSE_US]);
    }

    public static function tearDownAfterClass(): void
    {
        self::$quick->stop();
        self::$slowRetry->stop();
    }

    protected function tearDown(): void
    {
        file_put_contents(self::$quick->dir . '/test.db', self::$pristine);
    }

    /** The configuration pages, the plain list-and-edit ones and those with a parent. */
    public static function configPages(): array
    {
        $pages = [];
        foreach (['LightPointConfig.php', 'RoomConfig.php', 'GlobalParameterConfig.php', 'RackConfig.php?room=2', 'ShelfConfig.php?rack=2', 'RoomView.php'] as $p) {
            $pages[$p] = [$p];
        }
        return $pages;
    }

    private function assertWholeErrorPage(array $r, int $status, string $sentence, string $case): void
    {
        $this->assertSame($status, $r['status'], $case);
        $this->assertStringContainsString($sentence, $r['body'], $case);
        $this->assertSame(1, substr_count($r['body'], '<!DOCTYPE html>'), "$case: one page");
        $this->assertSame(1, substr_count($r['body'], '</html>'), "$case: one page");
        $this->assertStringNotContainsString('class="records"', $r['body'], "$case: no half-drawn list before the error");
        $this->assertStringNotContainsString('<form method="post"', $r['body'], "$case: no half-drawn form before the error");
    }

    /** @dataProvider configPages */
    public function testABusyTestDbAnswers503WithTheBusySentence(string $page): void
    {
        $holder = self::$quick->db('test.db');
        $holder->exec('BEGIN EXCLUSIVE');
        try {
            $r = self::$quick->request('GET', $page);
        } finally {
            $holder->exec('ROLLBACK');
        }
        $this->assertWholeErrorPage($r, 503, 'The database is busy', $page);
    }

    /** @dataProvider configPages */
    public function testADamagedTestDbAnswers500WithASentenceNamingIt(string $page): void
    {
        foreach (['not a database' => random_bytes(8192), 'damaged pages' => substr(self::$pristine, 0, 4096) . str_repeat("\x5a", strlen(self::$pristine) - 4096)] as $kind => $bytes) {
            file_put_contents(self::$quick->dir . '/test.db', $bytes);
            $r = self::$quick->request('GET', $page);
            $this->assertWholeErrorPage($r, 500, 'test.db on this controller is damaged', "$page, $kind");
        }
    }

    /** [page, log.db's busy timeout for it in ms]. */
    public static function logPages(): array
    {
        return [
            'event log' => ['EventLog.php', self::LOG_BUSY_MS],
            'report' => ['ControlPointTrend.php', self::REPORT_BUSY_MS],
            'spreadsheet' => ['ExportReport.php', self::REPORT_BUSY_MS],
            'CSV export' => ['EventLog.php?export=csv', self::LOG_BUSY_MS],
        ];
    }

    /** @dataProvider logPages */
    public function testABusyLogDbIsReadOnceWithItsOwnBusyTimeout(string $page, int $busyMs): void
    {
        $log = self::$slowRetry->db('log.db');
        Fixture::event($log, []);
        $log->exec("INSERT INTO ControlPointLogging (Timestamp, Name, Type, Block, Value, PostLAFBusy, FastDrainageBusy) VALUES (datetime('now', 'localtime'), 'CP', 0, 1, 1, 0, 0)");
        $log->exec('BEGIN EXCLUSIVE');
        try {
            $started = hrtime(true);
            $r = self::$slowRetry->request('GET', $page);
            $seconds = (hrtime(true) - $started) / 1e9;
        } finally {
            $log->exec('ROLLBACK');
        }
        $this->assertSame(503, $r['status'], $page);
        $this->assertStringContainsString('busy', $r['body'], $page);
        $this->assertArrayNotHasKey('content-disposition', $r['headers'], 'the error page is no download');
        $this->assertGreaterThanOrEqual($busyMs / 1000 - 0.02, $seconds, 'waits for the busy timeout');
        $this->assertLessThan(self::PAUSE_US / 1e6, $seconds, 'no retry after the busy timeout');
    }
}
