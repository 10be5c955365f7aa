<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

final class AuditFilterTest extends TestCase
{
    private string $dir;
    private PDO $log;
    private int $now = 1_800_000_000;

    protected function setUp(): void
    {
        $this->dir = Fixture::dir();
        $this->log = Fixture::database($this->dir . '/log.db', 'log.sql');
    }

    protected function tearDown(): void
    {
        Fixture::removeDir($this->dir);
    }

    public static function filterCases(): array
    {
        return [
            'defaults' => [[], ['range' => '24h', 'cats' => [], 'sev' => null, 'q' => '', 'subject' => null], 0],
            'all valid' => [['range' => '7d', 'cat' => ['valve', 'light', 'valve'], 'sev' => '3', 'q' => ' 50%_off ', 'subject' => 'cp:123456'],
                ['range' => '7d', 'cats' => ['valve', 'light'], 'sev' => 3, 'q' => '50%_off', 'subject' => ['cp', 123456]], 0],
            'single category as text' => [['cat' => 'bus'], ['cats' => ['bus']], 0],
            'unknown range' => [['range' => "24h' OR 1=1"], ['range' => '24h'], 1],
            'range as array' => [['range' => ['1h']], ['range' => '24h'], 1],
            'unknown category' => [['cat' => ['valve', 'valve;DROP TABLE AuditEvent']], ['cats' => ['valve']], 1],
            'nested category' => [['cat' => [['valve']]], ['cats' => []], 1],
            'severity too high' => [['sev' => '6'], ['sev' => null], 1],
            'severity not a number' => [['sev' => '1 OR 1'], ['sev' => null], 1],
            'search too long' => [['q' => str_repeat('a', 65)], ['q' => ''], 1],
            'search at the limit' => [['q' => str_repeat('é', 64)], ['q' => str_repeat('é', 64)], 0],
            'search with control bytes' => [['q' => "a\x00b"], ['q' => ''], 1],
            'search not UTF-8' => [['q' => "\xff\xfe"], ['q' => ''], 1],
            'subject seven digits' => [['subject' => 'cp:1234567'], ['subject' => null], 1],
            'subject unknown type' => [['subject' => 'xx:1'], ['subject' => null], 1],
            'subject with newline' => [['subject' => "cp:1\n"], ['subject' => null], 1],
            'paging id garbage' => [['before' => '-5'], ['before' => null], 1],
            'paging both ways' => [['before' => '10', 'after' => '5'], ['before' => 10, 'after' => null], 0],
        ];
    }

    /** @dataProvider filterCases */
    public function testParsesAndRefusesFilterValues(array $get, array $expect, int $errors): void
    {
        [$f, $errs] = audit_parse_filters($get);
        foreach ($expect as $key => $value) {
            $this->assertSame($value, $f[$key], $key);
        }
        $this->assertCount($errors, $errs);
    }

    /** @return list<int> ids of the rows the filters select */
    private function ids(array $get): array
    {
        [$f] = audit_parse_filters($get);
        [$where, $params] = audit_where($f, $this->now);
        return array_map('intval', kelva_query($this->log, "SELECT Id FROM AuditEvent WHERE $where ORDER BY Id", $params)->fetchAll(PDO::FETCH_COLUMN));
    }

    public function testFiltersSelectTheMatchingRowsWithBoundValues(): void
    {
        $old = Fixture::event($this->log, ['Utc' => $this->now - 3 * 86400, 'Category' => 'valve', 'Code' => 'VALVE_OPEN_CMD']);
        $hour = Fixture::event($this->log, ['Utc' => $this->now - 600, 'Category' => 'light', 'Severity' => 3, 'Code' => 'LIGHT_ON',
            'SubjectType' => 'lp', 'SubjectId' => 7, 'SubjectName' => 'Lamp 100%']);
        $day = Fixture::event($this->log, ['Utc' => $this->now - 7200, 'Category' => 'valve', 'Code' => 'VALVE_CLOSE_CMD',
            'SubjectType' => 'cp', 'SubjectId' => 7, 'SubjectName' => "O'Brien_1", 'Details' => '{"valve":"immersion"}']);

        $this->assertSame([$hour, $day], $this->ids([]), 'last 24 hours by default');
        $this->assertSame([$hour], $this->ids(['range' => '1h']));
        $this->assertSame([$old, $hour, $day], $this->ids(['range' => 'all']));
        $this->assertSame([$old, $day], $this->ids(['range' => 'all', 'cat' => ['valve']]));
        $this->assertSame([$hour], $this->ids(['sev' => '3']));
        $this->assertSame([$day], $this->ids(['subject' => 'cp:7']), 'subject type and id together');
        $this->assertSame([$day], $this->ids(['q' => 'immersion']), 'search reaches the details');
        $this->assertSame([$hour], $this->ids(['q' => '100%']), 'percent sign is literal');
        $this->assertSame([$day], $this->ids(['q' => "O'Brien_"]), 'quote and underscore are literal');
        $this->assertSame([$day], $this->ids(['q' => '_1']), 'an unescaped _ would also match "Lamp 100%"');
        $this->assertSame([], $this->ids(['q' => "' OR '1'='1"]));
        $this->assertSame([], $this->ids(['q' => 'Lamp%1']), 'an unescaped % would match "Lamp 100%"');
    }

    public function testPagesByIdNewestFirst(): void
    {
        for ($i = 0; $i < 250; $i++) {
            Fixture::event($this->log, ['Utc' => $this->now - 10]);
        }
        [$f] = audit_parse_filters([]);
        $first = audit_page($this->log, $f, $this->now);
        $this->assertCount(100, $first['rows']);
        $this->assertSame(250, (int) $first['rows'][0]['Id']);
        $this->assertNull($first['newer']);
        $this->assertSame(151, $first['older']);

        [$f] = audit_parse_filters(['before' => (string) $first['older']]);
        $second = audit_page($this->log, $f, $this->now);
        $this->assertSame(150, (int) $second['rows'][0]['Id']);
        $this->assertSame(51, (int) $second['rows'][99]['Id']);

        [$f] = audit_parse_filters(['after' => (string) $second['newer']]);
        $back = audit_page($this->log, $f, $this->now);
        $this->assertSame(250, (int) $back['rows'][0]['Id'], 'newer page returns to the first page');
        $this->assertSame(151, (int) $back['rows'][99]['Id']);
    }

    public function testMissingFileOrTableIsExplainedNotAnError(): void
    {
        [$db, $why] = audit_open($this->dir . '/absent.db');
        $this->assertNull($db);
        $this->assertStringContainsString('log.db does not exist', $why);
        $this->assertFileDoesNotExist($this->dir . '/absent.db', 'reading never creates the file');

        $empty = $this->dir . '/empty.db';
        (new PDO('sqlite:' . $empty))->exec('CREATE TABLE ControlPointLogging (Id INTEGER PRIMARY KEY)');
        [$db, $why] = audit_open($empty);
        $this->assertNull($db);
        $this->assertStringContainsString('not yet created', $why);
    }

    public function testReadingConnectionCannotWrite(): void
    {
        [$db] = audit_open($this->dir . '/log.db');
        $this->assertInstanceOf(PDO::class, $db);
        $this->expectException(PDOException::class);
        $db->exec('DELETE FROM AuditEvent');
    }
}
