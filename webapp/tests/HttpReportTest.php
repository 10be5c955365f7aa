<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

/**
 * The irrigation report and its spreadsheet over HTTP against a served
 * copy whose row cap is small: one window ending now for every chart,
 * every control point drawn, what a cap cut named, and names that are not
 * UTF-8 written with replacement characters.
 */
final class HttpReportTest extends TestCase
{
    private const CAP = 1000;
    private static ServedCopy $served;

    public static function setUpBeforeClass(): void
    {
        self::$served = new ServedCopy(['ControlPointTrend.php:KELVA_TREND_MAX_ROWS' => self::CAP]);
    }

    public static function tearDownAfterClass(): void
    {
        self::$served->stop();
    }

    protected function setUp(): void
    {
        self::$served->db('log.db')->exec('DELETE FROM ControlPointLogging');
    }

    /** Adds $n valve rows of $name, one a minute, the newest $minutesAgo before now. */
    private static function rows(string $name, int $n, int $minutesAgo = 0): void
    {
        $st = self::$served->db('log.db')->prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
            INSERT INTO ControlPointLogging (Timestamp, Name, Type, Block, Value, PostLAFBusy, FastDrainageBusy)
            SELECT datetime('now', 'localtime', '-' || (? + ? - i) || ' minutes'), ?, i % 2, 1, (i / 2) % 2, 0, 0 FROM n ORDER BY i");
        foreach ([$n, $minutesAgo, $n] as $i => $v) {
            $st->bindValue($i + 1, $v, PDO::PARAM_INT);
        }
        $st->bindValue(4, $name);
        $st->execute();
    }

    /** @return array{0: array, 1: string} the chart data and the page */
    private static function report(): array
    {
        $r = self::$served->request('GET', 'ControlPointTrend.php');
        if ($r['status'] !== 200 || preg_match('#<script type="application/json" id="trend-data">(.*?)</script>#s', $r['body'], $m) !== 1) {
            throw new RuntimeException('no report: ' . $r['status'] . ' ' . $r['body']);
        }
        return [json_decode($m[1], true, 512, JSON_THROW_ON_ERROR), $r['body']];
    }

    public function testEveryChartCoversTheSameHoursEndingAtTheControllersTime(): void
    {
        self::rows('Quiet', 10, 3 * 24 * 60);
        self::rows('Busy', 10);
        [$data] = self::report();
        $now = (int) self::$served->db('log.db')->query("SELECT strftime('%s', datetime('now', 'localtime'))")->fetchColumn();
        $this->assertEqualsWithDelta($now, $data['now'], 5, 'the window ends at the controller\'s time now');
        $this->assertSame(194, $data['hours']);
        $this->assertSame(['Busy', 'Quiet'], array_column($data['series'], 'name'));
    }

    public function testARowCapKeepsEveryControlPointAndNamesWhatWasCut(): void
    {
        self::rows('A', 100);
        self::rows('B', 2000);
        self::rows('C', 50);
        self::rows('D', 900);
        [$data, $page] = self::report();
        $counts = [];
        foreach ($data['series'] as $s) {
            $counts[$s['name']] = count($s['immersion']) + count($s['ventilation']);
        }
        // A and C fit their share whole; B and D share the rest.
        $this->assertSame(['A' => 100, 'B' => 425, 'C' => 50, 'D' => 425], $counts);
        $this->assertSame(self::CAP, array_sum($counts));
        $this->assertMatchesRegularExpression('/only the newest[^<]*B \(from [^)]+\)[^<]*D \(from [^)]+\)/', $page);
        $this->assertStringNotContainsString('A (from', $page);

        // What is kept of a cut point is its newest rows.
        $newest = (int) self::$served->db('log.db')->query("SELECT strftime('%s', MAX(Timestamp)) FROM ControlPointLogging WHERE Name = 'B'")->fetchColumn();
        $b = $data['series'][1];
        $this->assertSame('B', $b['name']);
        $this->assertSame($newest, max(array_column(array_merge($b['immersion'], $b['ventilation']), 0)));
        $this->assertSame($b['from'], min(array_column(array_merge($b['immersion'], $b['ventilation']), 0)));
        $this->assertArrayNotHasKey('from', $data['series'][0], 'a point drawn whole has no cut');
    }

    public function testTheSpreadsheetWritesReplacementCharactersForBytesThatAreNotUtf8(): void
    {
        self::$served->db('log.db')->exec("INSERT INTO ControlPointLogging (Timestamp, Name, Type, Block, Value, PostLAFBusy, FastDrainageBusy)
            VALUES (datetime('now', 'localtime', '-1 hours'), CAST(X'4350208431' AS TEXT), 0, 2, 1, 0, 0),
                   (datetime('now', 'localtime', '-1 hours'), 'Ok' || char(1) || ' <&>', 1, 2, 0, 0, 0)");
        $r = self::$served->request('GET', 'ExportReport.php');
        $this->assertSame(200, $r['status']);
        $this->assertMatchesRegularExpression('/^attachment; filename="control-point-report-\d{8}\.xls"$/', $r['headers']['content-disposition']);
        $doc = new DOMDocument();
        $this->assertTrue($doc->loadXML($r['body']), 'well-formed XML');
        $names = [];
        foreach ($doc->getElementsByTagName('Row') as $i => $row) {
            if ($i > 0) {
                $names[] = $row->getElementsByTagName('Data')->item(1)->textContent;
            }
        }
        $this->assertSame(["CP \u{FFFD}1", 'Ok <&>'], $names);
    }
}
