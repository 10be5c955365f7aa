<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

final class AuditWordingTest extends TestCase
{
    public static function sentenceCases(): array
    {
        $cp = ['SubjectType' => 'cp', 'SubjectId' => 4, 'SubjectName' => 'Row A1', 'Block' => 2];
        return [
            'runtime start' => [['Code' => 'RUNTIME_START', 'Reason' => 'START', 'Details' => '{"version":"15.0.1","pid":321}'],
                'The control runtime started (version 15.0.1, process 321).'],
            'valve opens on schedule' => [$cp + ['Code' => 'VALVE_OPEN_CMD', 'Reason' => 'SCHEDULE', 'Details' => '{"valve":"immersion"}'],
                'The immersion valve of Row A1 opens in block 2 (on schedule).'],
            'valve closes, unknown reason shown as is' => [$cp + ['Code' => 'VALVE_CLOSE_CMD', 'Reason' => 'NEW_REASON', 'Details' => '{"valve":"ventilation"}'],
                'The ventilation valve of Row A1 closes in block 2 (NEW_REASON).'],
            'queue wait' => [$cp + ['Code' => 'QUEUE_WAIT', 'Reason' => 'VALVES_BUSY', 'Details' => '{"valve":"immersion","position":3,"open":4,"limit":4}'],
                'The immersion valve of Row A1 waits in the queue at position 3 (4 of 4 valves open).'],
            'manual timed out' => [$cp + ['Code' => 'MANUAL_AUTO_OFF', 'Reason' => 'TIMEOUT', 'Details' => '{"valve":"ventilation","after_s":60}'],
                'Manual ventilation of Row A1 was switched off after 60 s.'],
            'light window' => [['Code' => 'LIGHT_ON', 'SubjectType' => 'lp', 'SubjectId' => 2, 'SubjectName' => 'Lamp 1', 'Reason' => 'WINDOW_2'],
                'Light point Lamp 1 switched on (light window 2).'],
            'clock set back' => [['Code' => 'CLOCK_STEPPED', 'Reason' => 'BACK', 'Details' => '{"step_s":-3600}'], 'The wall clock was set back by 3600 s.'],
            'pressure' => [['Code' => 'PRESSURE_SETPOINT', 'SubjectType' => 'pc', 'SubjectId' => 2, 'Value' => 1.25, 'Reason' => 'HOLD'],
                'The pressure setpoint is now 1.25 bar (no valve open, value held).'],
            'output unchanged' => [['Code' => 'OUTPUT_APPLIED', 'SubjectType' => 'do', 'Output' => '3.2', 'Value' => 1.0, 'Details' => '{"unchanged":true,"owner":"Row A1 immersion"}'],
                'Output 3.2 already had the commanded state for Row A1 immersion.'],
            'broken details do not break the sentence' => [['Code' => 'AUDIT_DROPPED', 'Details' => '{"dropped":'], '? events were dropped because the event queue was full.'],
            'details that are not an object' => [['Code' => 'RUNTIME_EXIT', 'Details' => '[1,2]'], 'The control runtime stopped (exit code ?).'],
            'unknown code' => [['Code' => 'SOMETHING_NEW', 'Reason' => 'USER'], 'Event SOMETHING_NEW (by the user).'],
        ];
    }

    /** @dataProvider sentenceCases */
    public function testSentences(array $row, string $expect): void
    {
        $row += ['Id' => 1, 'SubjectType' => 'sys', 'SubjectId' => null, 'SubjectName' => null, 'Block' => null, 'Output' => null,
            'Value' => null, 'Reason' => null, 'Details' => null];
        $this->assertSame($expect, audit_sentence($row));
    }

    public function testBadgesFromTheOutcomeOfTheSameRunTickAndOutput(): void
    {
        $dir = Fixture::dir();
        try {
            $log = Fixture::database($dir . '/log.db', 'log.sql');
            $cmd = static fn (int $tick, ?string $out, int $run = 1000) => Fixture::event($log, ['RunId' => $run, 'Tick' => $tick,
                'Code' => 'VALVE_OPEN_CMD', 'Category' => 'valve', 'SubjectType' => 'cp', 'SubjectId' => 2, 'Output' => $out,
                'Details' => '{"valve":"immersion"}']);
            $outcome = static fn (int $tick, string $out, string $code, array $d = [], ?string $reason = null, int $run = 1000) => Fixture::event($log, [
                'RunId' => $run, 'Tick' => $tick, 'Code' => $code, 'Category' => 'output', 'SubjectType' => 'do', 'Output' => $out,
                'Reason' => $reason, 'Details' => json_encode($d)]);

            $applied = $cmd(10, '1.1');
            $outcome(10, '1.2', 'OUTPUT_NOT_APPLIED', [], 'SHARED_OUTPUT');   // another output: ignored
            $outcome(9, '1.1', 'OUTPUT_NOT_APPLIED', [], 'SHARED_OUTPUT');    // another tick: ignored
            $outcome(10, '1.1', 'OUTPUT_APPLIED', ['ms' => 12, 'owner' => 'x'], 'WRITTEN');
            $refused = $cmd(11, '1.1');
            $outcome(11, '1.1', 'OUTPUT_APPLIED', ['ms' => 3], 'WRITTEN');
            $outcome(11, '1.1', 'OUTPUT_NOT_APPLIED', [], 'MANUAL_OVERRIDE');
            $same = $cmd(12, '1.1');
            $outcome(12, '1.1', 'OUTPUT_APPLIED', ['unchanged' => true], 'ALREADY');
            $other = $cmd(13, '1.1', 2000);
            $outcome(13, '1.1', 'OUTPUT_APPLIED', ['ms' => 1], 'WRITTEN', 1000); // same tick of another run
            $noOutput = $cmd(14, null);
            $quiet = $cmd(15, '2.1');
            Fixture::event($log, ['RunId' => 1000, 'Tick' => 16]);
            $pending = $cmd(17, '2.1');

            $badge = static function (int $id) use ($log): ?array {
                $row = $log->query("SELECT * FROM AuditEvent WHERE Id = $id")->fetch();
                return audit_badge($log, $row);
            };
            $this->assertSame(['ok', 'applied in 12 ms'], $badge($applied));
            $this->assertSame(['bad', 'not applied: a manual command holds the output'], $badge($refused), 'a refusal outranks a write');
            $this->assertSame(['ok', 'applied (unchanged)'], $badge($same));
            $this->assertSame(['none', 'no change'], $badge($other), 'an outcome of another run does not count');
            $this->assertSame(['none', 'no write'], $badge($noOutput));
            $this->assertSame(['none', 'no change'], $badge($quiet), 'a later tick was written without an outcome');
            $this->assertSame(['wait', 'pending'], $badge($pending), 'nothing later written yet');
            $this->assertNull($badge(Fixture::event($log, ['Code' => 'SCAN_RESULT'])), 'no badge for other events');
        } finally {
            Fixture::removeDir($dir);
        }
    }
}
