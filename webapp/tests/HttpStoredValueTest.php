<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

/**
 * Stored values the forms have no choice or step for: the form shows the
 * stored value, and a Save that did not touch the field keeps it, while a
 * value that is neither stored nor listed is still refused.
 */
final class HttpStoredValueTest extends TestCase
{
    private static ServedCopy $served;
    private static string $cookie = '';

    public static function setUpBeforeClass(): void
    {
        self::$served = new ServedCopy();
        self::$served->db('test.db')->exec("
            INSERT INTO Room (Id, Name, Active, Length, Width) VALUES (2, 'Room 1', 1, 10, 10.25);
            INSERT INTO Rack (Id, RoomId, Name, Active, Type, Orientation) VALUES (2, 2, 'Rack 1', 1, '', 1);
            INSERT INTO LightCondition (Id, Name) VALUES (2, 'Day');
            INSERT INTO LightPoint (Id, Name, LightConditionId) VALUES (2, 'LP 1', 9);
            UPDATE GlobalParameters SET TimeZone = '+0100', PostLAFImmersionPressure = 1.005 WHERE Id = 1;");
    }

    public static function tearDownAfterClass(): void
    {
        self::$served->stop();
    }

    private static function page(string $path): string
    {
        $r = self::$served->request('GET', $path, [], self::$cookie !== '' ? ['Cookie' => self::$cookie] : []);
        self::$cookie = $r['cookies'][0] ?? self::$cookie;
        return $r['body'];
    }

    /** Saves the first form of $path as a browser would send it, with $changes. Returns the page after the redirect. */
    private static function save(string $path, array $changes = []): string
    {
        $values = $changes + ServedCopy::formValues(self::page($path), 0);
        $r = self::$served->request('POST', $path, $values + ['action' => 'save'],
            ['Cookie' => self::$cookie, 'Origin' => 'http://' . self::$served->host]);
        if ($r['status'] !== 303) {
            throw new RuntimeException("save of $path: " . $r['status']);
        }
        return self::page($r['headers']['location']);
    }

    private static function stored(string $sql): mixed
    {
        return self::$served->db('test.db')->query($sql)->fetchColumn();
    }

    /** [page, query of the stored value, value as stored]. */
    public static function untouched(): array
    {
        return [
            'rack type of the schema default' => ['RackConfig.php?room=2', 'SELECT Type FROM Rack WHERE Id = 2', ''],
            'time zone written without a colon' => ['GlobalParameterConfig.php', 'SELECT TimeZone FROM GlobalParameters', '+0100'],
            'light condition that was deleted' => ['LightPointConfig.php', 'SELECT LightConditionId FROM LightPoint WHERE Id = 2', 9],
            'width off the step' => ['RoomConfig.php', 'SELECT Width FROM Room WHERE Id = 2', 10.25],
            'pressure off the step' => ['GlobalParameterConfig.php', 'SELECT PostLAFImmersionPressure FROM GlobalParameters', 1.005],
        ];
    }

    /** @dataProvider untouched */
    public function testASaveThatDidNotTouchAFieldKeepsItsStoredValue(string $path, string $query, int|float|string $value): void
    {
        $after = self::save($path);
        $this->assertStringContainsString('alert-ok', $after, $path);
        $this->assertSame($value, self::stored($query));
    }

    public function testTheFormShowsTheStoredValueAsItsChoiceAndAdmitsItsStep(): void
    {
        $page = self::page('RackConfig.php?room=2');
        $this->assertMatchesRegularExpression('#<select[^>]*name="Type">(<option value="S[^"]*">[^<]*</option>)*<option value="" selected>Not set</option>#', $page);
        $page = self::page('GlobalParameterConfig.php');
        $this->assertStringContainsString('<option value="+0100" selected>+0100 (not in the list)</option>', $page);
        $this->assertSame(1, substr_count($page, ' selected>'), 'one selected choice');

        // A browser refuses a form whose number is off its step from min.
        $doc = new DOMDocument();
        @$doc->loadHTML(self::page('RoomConfig.php'));
        foreach ($doc->getElementsByTagName('input') as $input) {
            if ($input->getAttribute('id') === 'r2-Width') {
                $step = $input->getAttribute('step');
                $this->assertSame('10.25', $input->getAttribute('value'));
                $ok = $step === 'any' || abs(fmod((10.25 - (float) $input->getAttribute('min')) / (float) $step + 1e-9, 1)) < 1e-6;
                $this->assertTrue($ok, "step $step admits 10.25");
                return;
            }
        }
        $this->fail('no width field');
    }

    public function testAValueThatIsNeitherStoredNorListedIsRefusedAndAListedOneTaken(): void
    {
        $after = self::save('RackConfig.php?room=2', ['Type' => 'S9R9']);
        $this->assertStringContainsString('Type must be one of the listed choices.', $after);
        $this->assertSame('', self::stored('SELECT Type FROM Rack WHERE Id = 2'));
        $after = self::save('LightPointConfig.php', ['LightConditionId' => '8']);
        $this->assertStringContainsString('must be one of the listed choices', $after);
        $this->assertSame(9, self::stored('SELECT LightConditionId FROM LightPoint WHERE Id = 2'));

        self::save('RackConfig.php?room=2', ['Type' => 'S3R2']);
        $this->assertSame('S3R2', self::stored('SELECT Type FROM Rack WHERE Id = 2'));
        self::save('RackConfig.php?room=2', ['Type' => '']);
        $this->assertSame('S3R2', self::stored('SELECT Type FROM Rack WHERE Id = 2'), 'the old value is no choice once replaced');
        self::$served->db('test.db')->exec("UPDATE Rack SET Type = '' WHERE Id = 2");
    }
}
