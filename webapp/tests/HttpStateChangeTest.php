<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

/**
 * State changes over HTTP against a served copy: the shelf view's row
 * buttons set the state their page showed, changes are only taken from a
 * controller addressed by its own address or name, and the session is
 * neither written for pages without forms nor held while a change runs.
 */
final class HttpStateChangeTest extends TestCase
{
    private static ServedCopy $served;

    public static function setUpBeforeClass(): void
    {
        // Two workers, so that a second request can run while one waits.
        self::$served = new ServedCopy([], 2);
        self::$served->db('test.db')->exec("
            INSERT INTO Room (Id, Name, Active, Length, Width) VALUES (2, 'Room 1', 1, 10, 6);
            INSERT INTO Rack (Id, RoomId, Name, Active, Type) VALUES (2, 2, 'Rack 1', 1, 'S5R2');
            INSERT INTO Shelf (Id, RackId, Name, Active) VALUES (2, 2, 'Shelf 1', 1);
            INSERT INTO ControlPoint (Id, Name, Active) VALUES (2, 'CP 1', 1);
            INSERT INTO \"Row\" (Id, ShelfId, Name, Active, ControlPointId) VALUES (2, 2, 'Row 1', 1, 2);");
    }

    public static function tearDownAfterClass(): void
    {
        self::$served->stop();
    }

    /**
     * Opens a session the way a browser does, by loading a page with a
     * form, and returns [cookie, token].
     *
     * @return array{0:string, 1:string}
     */
    private static function session(string $host = ''): array
    {
        $r = self::$served->request('GET', 'ShelfView.php?rack=2', [], $host !== '' ? ['Host' => $host] : []);
        preg_match('/name="token" value="([0-9a-f]{64})"/', $r['body'], $m);
        return [$r['cookies'][0] ?? '', $m[1] ?? ''];
    }

    private static function flags(): array
    {
        return array_map('intval', self::$served->db('test.db')
            ->query('SELECT Active, ManualImmersion, ManualVentilation FROM ControlPoint WHERE Id = 2')->fetch(PDO::FETCH_NUM));
    }

    /** [button, stored flags, state the page showed and posts, flags after]. */
    public static function staleButtons(): array
    {
        return [
            'manual immersion off after the runtime ended it' => ['immersion', [1, 0, 0], '0', [1, 0, 0]],
            'manual immersion on' => ['immersion', [1, 0, 0], '1', [1, 1, 0]],
            'manual ventilation off while it runs' => ['ventilation', [1, 0, 1], '0', [1, 0, 0]],
            'deactivate a culture that finished' => ['active', [0, 0, 0], '0', [0, 0, 0]],
            'activate a culture that another page activated' => ['active', [1, 0, 0], '1', [1, 0, 0]],
        ];
    }

    /** @dataProvider staleButtons */
    public function testRowButtonSetsTheStateItsPageShowed(string $button, array $stored, string $to, array $expected): void
    {
        self::$served->db('test.db')->exec("UPDATE ControlPoint SET Active = $stored[0], ManualImmersion = $stored[1], ManualVentilation = $stored[2] WHERE Id = 2");
        [$cookie, $token] = self::session();
        $origin = 'http://' . self::$served->host;
        $r = self::$served->request('POST', 'ShelfView.php?rack=2', ['token' => $token, 'toggle' => $button, 'to' => $to, 'cp' => '2'],
            ['Cookie' => $cookie, 'Origin' => $origin]);
        $this->assertSame(303, $r['status']);
        $this->assertSame($expected, self::flags());
        $page = self::$served->request('GET', $r['headers']['location'], [], ['Cookie' => $cookie]);
        $this->assertStringContainsString('alert-ok', $page['body']);
    }

    public function testRowButtonWithoutItsTargetStateChangesNothing(): void
    {
        self::$served->db('test.db')->exec('UPDATE ControlPoint SET Active = 1, ManualImmersion = 0, ManualVentilation = 0 WHERE Id = 2');
        [$cookie, $token] = self::session();
        foreach ([null, '', '2', 'on', '1 OR 1=1'] as $to) {
            $fields = ['token' => $token, 'toggle' => 'immersion', 'cp' => '2'] + ($to === null ? [] : ['to' => $to]);
            $r = self::$served->request('POST', 'ShelfView.php?rack=2', $fields, ['Cookie' => $cookie, 'Origin' => 'http://' . self::$served->host]);
            $this->assertSame(303, $r['status'], var_export($to, true));
            $this->assertSame([1, 0, 0], self::flags(), var_export($to, true));
            $page = self::$served->request('GET', $r['headers']['location'], [], ['Cookie' => $cookie]);
            $this->assertStringContainsString('alert-error', $page['body'], var_export($to, true));
        }
    }

    public function testTheShelfViewButtonsPostTheStateTheyShow(): void
    {
        self::$served->db('test.db')->exec('UPDATE ControlPoint SET Active = 1, ManualImmersion = 1, ManualVentilation = 0 WHERE Id = 2');
        $body = self::$served->request('GET', 'ShelfView.php?rack=2')['body'];
        $forms = [];
        for ($i = 0; $i < 3; $i++) {
            $values = ServedCopy::formValues($body, $i);
            $forms[$values['toggle'] ?? ''] = $values['to'] ?? null;
        }
        $this->assertSame(['active' => '0', 'immersion' => '0', 'ventilation' => '1'], $forms);
        $this->assertStringContainsString('>Manual immersion off</button>', $body);
    }

    /** [Host header, Origin header, accepted]. */
    public static function hosts(): array
    {
        $name = strtolower(gethostname());
        return [
            'rebinding name' => ['rebind.evil.example', 'http://rebind.evil.example', false],
            'rebinding name with a port' => ['rebind.evil.example:80', 'http://rebind.evil.example', false],
            'own name as a subdomain of another' => [$name . '.evil.example', 'http://' . $name . '.evil.example', false],
            'an IP address with a name after it' => ['10.0.0.1.evil.example', 'http://10.0.0.1.evil.example', false],
            'IPv4 address' => ['10.213.43.11', 'http://10.213.43.11', true],
            'IPv4 address and port' => ['127.0.0.1:8080', 'http://127.0.0.1:8080', true],
            'IPv6 address' => ['[::1]:8080', 'http://[::1]:8080', true],
            'localhost' => ['localhost', 'http://localhost', true],
            'own host name' => [$name, 'http://' . $name, true],
            'own host name, upper case' => [strtoupper($name), 'http://' . strtoupper($name), true],
        ];
    }

    /** @dataProvider hosts */
    public function testChangesNeedTheControllersOwnAddressOrName(string $host, string $origin, bool $accepted): void
    {
        self::$served->db('test.db')->exec('UPDATE ControlPoint SET Active = 1, ManualImmersion = 0, ManualVentilation = 0 WHERE Id = 2');
        // The token comes from a session of that same host, as a page
        // loaded through the rebound name would have it.
        [$cookie, $token] = self::session($host);
        $this->assertNotSame('', $token);
        $r = self::$served->request('POST', 'ShelfView.php?rack=2', ['token' => $token, 'toggle' => 'immersion', 'to' => '1', 'cp' => '2'],
            ['Host' => $host, 'Origin' => $origin, 'Cookie' => $cookie]);
        $this->assertSame($accepted ? 303 : 403, $r['status'], $host);
        $this->assertSame($accepted ? [1, 1, 0] : [1, 0, 0], self::flags(), $host);
        if (!$accepted) {
            $this->assertStringContainsString('its IP address or its own name', $r['body']);
        }
    }

    public function testOnlyAnAddressOrTheOwnNameIsATrustedHost(): void
    {
        $cases = ['10.1.2.3' => true, '10.1.2.3:443' => true, '[fe80::1]' => true, 'LOCALHOST:80' => true, 'ctl-7' => true, 'CTL-7:8080' => true,
            '' => false, 'localhost.' => false, 'ctl-7.evil.example' => false, 'evil.example' => false, '[::1' => false, '::1' => false,
            '10.1.2.3:80:80' => false, '10.1.2.999' => false, '[evil.example]' => false, 'ctl-7 ' . 'x' => false];
        foreach ($cases as $host => $trusted) {
            $this->assertSame($trusted, kelva_trusted_host(['HTTP_HOST' => (string) $host], 'ctl-7'), "Host: $host");
        }
        $this->assertFalse(kelva_trusted_host([], 'ctl-7'), 'no Host at all');
        $this->assertFalse(kelva_trusted_host(['HTTP_HOST' => ''], ''), 'no own name: an empty Host is not it');
    }

    public function testPagesWithoutFormsWriteNoSession(): void
    {
        $sessions = self::$served->dir . '/sessions';
        $before = glob($sessions . '/*');
        foreach (['MainMenu.php', 'RoomView.php', 'RackView.php?room=2', 'ControlPointTrend.php', 'AboutPage.php', 'Links.php', 'ContactInfo.php'] as $page) {
            $r = self::$served->request('GET', $page);
            $this->assertSame(200, $r['status'], $page);
            $this->assertSame([], $r['cookies'], "$page sets no cookie");
        }
        $this->assertSame($before, glob($sessions . '/*'), 'no session file written');
        $r = self::$served->request('GET', 'LightPointConfig.php');
        $this->assertStringStartsWith('KELVASESSID=', $r['cookies'][0] ?? '', 'a page with forms opens a session');
    }

    public function testAChangeThatWaitsDoesNotHoldTheSession(): void
    {
        Fixture::event(self::$served->db('log.db'), []);
        [$cookie, $token] = self::session();
        $holder = self::$served->db('log.db');
        $holder->exec('BEGIN EXCLUSIVE');
        try {
            $delete = self::$served->send('POST', 'EventLog.php', ['token' => $token, 'action' => 'delete', 'mode' => 'all'],
                ['Cookie' => $cookie, 'Origin' => 'http://' . self::$served->host]);
            // Past its token check the deletion opens log.db and waits for
            // it; another page of the same browser must still answer.
            for ($deadline = microtime(true) + 20; !self::$served->holdsOpen('log.db'); usleep(2000)) {
                $this->assertLessThan($deadline, microtime(true), 'the deletion never opened log.db');
            }
            $other = self::$served->request('GET', 'LightPointConfig.php', [], ['Cookie' => $cookie]);
            $this->assertSame(200, $other['status']);
            stream_set_blocking($delete, false);
            $this->assertSame('', (string) fread($delete, 1), 'the deletion was still waiting when the other page answered');
        } finally {
            $holder->exec('ROLLBACK');
        }
        $this->assertSame(303, self::$served->finish($delete)['status'], 'the deletion went ahead once log.db was free');
    }
}
