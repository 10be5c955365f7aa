<?php
// A temporary copy of the pages served by PHP's own web server on loopback,
// over fresh databases made from the runtime's schema, and the plain
// HTTP/1.0 requests the tests send to it (several may be open at once).
declare(strict_types=1);

final class ServedCopy
{
    public readonly string $dir;
    /** "127.0.0.1:PORT", the Host a browser sends. */
    public readonly string $host;
    /** @var resource|null */
    private $server = null;

    /**
     * Copies the pages and partials, makes test.db and log.db from the
     * schema and starts the server with $workers worker processes.
     * $constants sets constants in the copy: "NAME" in config.php,
     * "Page.php:NAME" in a page; each must exist exactly once.
     *
     * @param array<string,int|string> $constants
     */
    public function __construct(array $constants = [], int $workers = 1)
    {
        $this->dir = Fixture::dir();
        $src = dirname(__DIR__);
        foreach (glob($src . '/*.php') as $page) {
            copy($page, $this->dir . '/' . basename($page));
        }
        mkdir($this->dir . '/partials');
        foreach (glob($src . '/partials/*.php') as $part) {
            copy($part, $this->dir . '/partials/' . basename($part));
        }
        mkdir($this->dir . '/sessions');
        foreach ($constants as $key => $value) {
            [$file, $name] = str_contains($key, ':') ? explode(':', $key, 2) : ['config.php', $key];
            $path = $this->dir . '/' . $file;
            $text = preg_replace('/^const ' . preg_quote($name, '/') . ' = [^;]+;$/m', "const $name = " . var_export($value, true) . ';',
                (string) file_get_contents($path), -1, $count);
            if ($count !== 1) {
                throw new LogicException("constant $name not found once in $file");
            }
            file_put_contents($path, $text);
        }
        Fixture::database($this->dir . '/test.db', 'test.sql');
        Fixture::database($this->dir . '/log.db', 'log.sql');

        $probe = stream_socket_server('tcp://127.0.0.1:0');
        $port = (int) substr(strrchr(stream_socket_get_name($probe, false), ':'), 1);
        fclose($probe);
        $this->host = "127.0.0.1:$port";
        $cmd = [PHP_BINARY, '-d', 'error_reporting=-1', '-d', 'display_errors=1', '-d', 'log_errors=1', '-d', 'html_errors=0',
            '-d', 'session.save_path=' . $this->dir . '/sessions', '-S', $this->host, '-t', $this->dir];
        $env = getenv() + ['PHP_CLI_SERVER_WORKERS' => (string) $workers];
        if ($workers <= 1) {
            unset($env['PHP_CLI_SERVER_WORKERS']);
        }
        $this->server = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['file', $this->log(), 'a'],
            2 => ['file', $this->log(), 'a']], $pipes, $this->dir, $env);
        for ($i = 0; $i < 100; $i++) {
            $s = @fsockopen('127.0.0.1', $port, $errno, $errstr, 0.1);
            if ($s !== false) {
                fclose($s);
                return;
            }
            usleep(50000);
        }
        throw new RuntimeException('the PHP web server did not start: ' . file_get_contents($this->log()));
    }

    /** Ends the server and its workers (which outlive it otherwise) and removes the copy. */
    public function stop(): void
    {
        if ($this->server !== null) {
            $pids = $this->processes();
            foreach ($pids as $pid) {
                posix_kill($pid, SIGTERM);
            }
            proc_close($this->server);
            $this->server = null;
            for ($deadline = microtime(true) + 10; microtime(true) < $deadline; usleep(10000)) {
                if (array_filter($pids, static fn (int $pid): bool => posix_kill($pid, 0)) === []) {
                    break;
                }
            }
        }
        Fixture::removeDir($this->dir);
    }

    /** @return list<int> the server's process and those of its workers */
    private function processes(): array
    {
        $server = proc_get_status($this->server)['pid'];
        $pids = [$server];
        foreach (glob('/proc/[0-9]*/stat') as $stat) {
            $fields = explode(' ', (string) @file_get_contents($stat));
            if ((int) ($fields[3] ?? 0) === $server) {
                $pids[] = (int) basename(dirname($stat));
            }
        }
        return $pids;
    }

    /** The server's log: its own lines and the pages' PHP diagnostics. */
    public function log(): string
    {
        return $this->dir . '/server.log';
    }

    /**
     * Whether a process of the server (it or one of its workers) has
     * $name of the copy open: a page that opened a database and is still
     * inside its work.
     */
    public function holdsOpen(string $name): bool
    {
        $target = realpath($this->dir . '/' . $name);
        foreach ($this->processes() as $pid) {
            foreach (glob("/proc/$pid/fd/*") ?: [] as $fd) {
                if (@readlink($fd) === $target) {
                    return true;
                }
            }
        }
        return false;
    }

    /** A new read-write connection to a database of the copy. */
    public function db(string $name): PDO
    {
        return new PDO('sqlite:' . $this->dir . '/' . $name, null, null,
            [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC]);
    }

    /**
     * Sends a request and returns the open connection; finish() reads the
     * answer. $fields is posted form-encoded; a "Host" header replaces the
     * server's own address.
     *
     * @param array<string,string|array> $fields
     * @param array<string,string|null> $headers null leaves a header out
     * @return resource
     */
    public function send(string $method, string $path, array $fields = [], array $headers = [])
    {
        $body = $method === 'POST' ? http_build_query($fields) : '';
        $headers += ['Host' => $this->host, 'Connection' => 'close'];
        if ($method === 'POST') {
            $headers += ['Content-Type' => 'application/x-www-form-urlencoded', 'Content-Length' => (string) strlen($body)];
        }
        $text = "$method /$path HTTP/1.0\r\n";
        foreach ($headers as $k => $v) {
            if ($v !== null) {
                $text .= "$k: $v\r\n";
            }
        }
        $socket = stream_socket_client('tcp://' . $this->host, $errno, $errstr, 5);
        if ($socket === false) {
            throw new RuntimeException("connect: $errstr");
        }
        stream_set_timeout($socket, 60);
        fwrite($socket, $text . "\r\n" . $body);
        return $socket;
    }

    /**
     * Reads the answer of a request sent with send().
     *
     * @param resource $socket
     * @return array{status:int, headers:array<string,string>, cookies:list<string>, body:string}
     */
    public function finish($socket): array
    {
        stream_set_blocking($socket, true);
        $raw = (string) stream_get_contents($socket);
        fclose($socket);
        [$head, $body] = array_pad(explode("\r\n\r\n", $raw, 2), 2, '');
        $lines = explode("\r\n", $head);
        $status = preg_match('#^HTTP/\S+ (\d{3})#', (string) array_shift($lines), $m) === 1 ? (int) $m[1] : 0;
        $headers = [];
        $cookies = [];
        foreach ($lines as $line) {
            [$k, $v] = array_pad(explode(':', $line, 2), 2, '');
            $k = strtolower(trim($k));
            $headers[$k] = trim($v);
            if ($k === 'set-cookie') {
                $cookies[] = explode(';', trim($v))[0];
            }
        }
        if (str_contains(strtolower($headers['transfer-encoding'] ?? ''), 'chunked')) {
            $decoded = '';
            while (preg_match('/^([0-9a-fA-F]+)\r\n/', $body, $m) === 1 && hexdec($m[1]) > 0) {
                $decoded .= substr($body, strlen($m[0]), (int) hexdec($m[1]));
                $body = substr($body, strlen($m[0]) + (int) hexdec($m[1]) + 2);
            }
            $body = $decoded;
        }
        return ['status' => $status, 'headers' => $headers, 'cookies' => $cookies, 'body' => $body];
    }

    /**
     * @param array<string,string|array> $fields
     * @param array<string,string|null> $headers
     * @return array{status:int, headers:array<string,string>, cookies:list<string>, body:string}
     */
    public function request(string $method, string $path, array $fields = [], array $headers = []): array
    {
        return $this->finish($this->send($method, $path, $fields, $headers));
    }

    /**
     * The values a browser submits for the $index-th form of a page when
     * its first button is pressed: text, number and hidden inputs, checked
     * boxes, of each select its selected option (its first when none is
     * selected), and the button's own name and value.
     *
     * @return array<string,string>
     */
    public static function formValues(string $html, int $index): array
    {
        $doc = new DOMDocument();
        @$doc->loadHTML('<?xml encoding="utf-8"?>' . $html);
        $form = $doc->getElementsByTagName('form')->item($index);
        if ($form === null) {
            throw new LogicException("no form $index");
        }
        $values = [];
        $button = (new DOMXPath($doc))->query('.//button[@type="submit"][@name]', $form)->item(0);
        if ($button !== null) {
            $values[$button->getAttribute('name')] = $button->getAttribute('value');
        }
        foreach ((new DOMXPath($doc))->query('.//input|.//select', $form) as $el) {
            $name = $el->getAttribute('name');
            if ($name === '') {
                continue;
            }
            if ($el->nodeName === 'select') {
                $options = $el->getElementsByTagName('option');
                $chosen = $options->item(0);
                foreach ($options as $o) {
                    if ($o->hasAttribute('selected')) {
                        $chosen = $o;
                    }
                }
                $values[$name] = $chosen?->getAttribute('value') ?? '';
            } elseif ($el->getAttribute('type') !== 'checkbox' || $el->hasAttribute('checked')) {
                $values[$name] = $el->getAttribute('value');
            }
        }
        return $values;
    }
}
