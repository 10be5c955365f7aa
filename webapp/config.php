<?php
// Constants of this release and the few functions every page needs before
// anything else: the database connections and the runtime's version.
declare(strict_types=1);

define('KELVA_UI_VERSION', '14.33');

// Folder of the pages and of the two databases beside them.
const KELVA_DIR = __DIR__;
const KELVA_TEST_DB = 'test.db';
const KELVA_LOG_DB = 'log.db';

// Program files of the control runtime, newest name first.
const KELVA_PLC_FILES = ['/usr/bin/cropctlbasic', '/usr/bin/cropctl'];
const KELVA_PLC_CHUNK = 65536;
const KELVA_PLC_OVERLAP = 16;

// Busy handling: a statement that meets a locked test.db waits up to
// KELVA_BUSY_MS inside SQLite and is then tried again, KELVA_BUSY_TRIES
// times in all, so a page gives up after about 7.5 seconds at most.
// log.db is read with one try: the event log waits KELVA_LOG_BUSY_MS, the
// report and its spreadsheet KELVA_REPORT_BUSY_MS.
const KELVA_BUSY_MS = 2000;
const KELVA_BUSY_TRIES = 3;
const KELVA_BUSY_PAUSE_US = 250000;
const KELVA_LOG_BUSY_MS = 2000;
const KELVA_REPORT_BUSY_MS = 10000;

// The first 12 hex digits of the SHA-256 of each static file of the
// package (path => digest), written here when the package is assembled;
// empty in the source tree.
const KELVA_ASSET_DIGESTS = [];

const KELVA_WBM_URL = '/wbm/';

/**
 * Thrown when a database cannot be opened, stays busy or is damaged; pages
 * show its message as a sentence and answer with its HTTP status (503 for
 * trouble that passes, 500 for a damaged file).
 */
final class KelvaDbError extends RuntimeException
{
    public function __construct(string $message, public readonly int $status = 503, ?Throwable $previous = null)
    {
        parent::__construct($message, 0, $previous);
    }
}

/**
 * A file of the package that is only included: answers a direct request
 * for it with an empty 404 and ends the request.
 */
function kelva_included_only(string $file): void
{
    if (realpath((string) ($_SERVER['SCRIPT_FILENAME'] ?? '')) === $file) {
        http_response_code(404);
        exit;
    }
}

/** Path of a database file of this installation. */
function kelva_db_path(string $name): string
{
    return KELVA_DIR . '/' . $name;
}

/**
 * Opens an existing SQLite file. Never creates it: a missing file is an
 * error. $readOnly opens it so that no write lock can be taken at all.
 * A statement on the connection that finds the file busy waits $busyMs
 * and is tried $tries times in all (see kelva_query).
 */
function kelva_open_sqlite(string $path, bool $readOnly, int $busyMs, int $tries = KELVA_BUSY_TRIES): PDO
{
    if (!is_file($path)) {
        throw new KelvaDbError(basename($path) . ' does not exist on this controller.');
    }
    $flags = $readOnly ? PDO::SQLITE_OPEN_READONLY : PDO::SQLITE_OPEN_READWRITE;
    try {
        $pdo = new PDO('sqlite:' . $path, null, null, [
            PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
            PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
            PDO::ATTR_STRINGIFY_FETCHES => false,
            PDO::SQLITE_ATTR_OPEN_FLAGS => $flags,
        ]);
        $pdo->exec('PRAGMA busy_timeout = ' . max(0, $busyMs));
    } catch (PDOException $e) {
        $failure = kelva_db_failure($e, basename($path));
        throw $failure instanceof KelvaDbError ? $failure : new KelvaDbError(basename($path) . ' cannot be opened: ' . $e->getMessage());
    }
    kelva_connection($pdo, ['name' => basename($path), 'tries' => max(1, $tries)]);
    return $pdo;
}

/**
 * What the helpers below know of a connection opened by kelva_open_sqlite:
 * its file's name and how often a busy statement is tried. $set records
 * them.
 *
 * @return array{name:string, tries:int}
 */
function kelva_connection(PDO $pdo, ?array $set = null): array
{
    static $known = null;
    $known ??= new WeakMap();
    if ($set !== null) {
        $known[$pdo] = $set;
    }
    return $known[$pdo] ?? ['name' => 'The database', 'tries' => KELVA_BUSY_TRIES];
}

/** The configuration database, read-write, shared with the runtime. */
function kelva_test_db(): PDO
{
    static $pdo = null;
    if ($pdo === null) {
        $pdo = kelva_open_sqlite(kelva_db_path(KELVA_TEST_DB), false, KELVA_BUSY_MS);
    }
    return $pdo;
}

/** The SQLite result code of a failed statement, 0 when there is none. */
function kelva_sqlite_code(PDOException $e): int
{
    $info = $e->errorInfo;
    return is_array($info) && isset($info[1]) ? (int) $info[1] & 0xff : 0;
}

/** True for the SQLite result codes of a busy or locked database. */
function kelva_is_busy(PDOException $e): bool
{
    $code = kelva_sqlite_code($e);
    return $code === 5 || $code === 6 || str_contains($e->getMessage(), 'database is locked');
}

/**
 * The sentence of a damaged database file (SQLite's "malformed" and "not a
 * database") as a KelvaDbError with status 500; other failures come back
 * unchanged.
 */
function kelva_db_failure(PDOException $e, string $name): Throwable
{
    $code = kelva_sqlite_code($e);
    $text = $e->getMessage();
    if ($code === 11 || $code === 26 || str_contains($text, 'malformed') || str_contains($text, 'not a database')) {
        $reason = $code === 26 || str_contains($text, 'not a database') ? 'file is not a database' : 'database disk image is malformed';
        return new KelvaDbError("$name on this controller is damaged and cannot be read ($reason).", 500, $e);
    }
    return $e;
}

/**
 * Runs $work, trying again a bounded number of times while the database
 * is busy. Other failures pass through unchanged.
 *
 * @template T
 * @param callable():T $work
 * @return T
 */
function kelva_retry(callable $work, int $tries = KELVA_BUSY_TRIES, int $pauseUs = KELVA_BUSY_PAUSE_US)
{
    for ($attempt = 1; ; $attempt++) {
        try {
            return $work();
        } catch (PDOException $e) {
            if (!kelva_is_busy($e) || $attempt >= $tries) {
                if (kelva_is_busy($e)) {
                    throw new KelvaDbError('The database is busy. Please try again in a moment.', 503, $e);
                }
                throw $e;
            }
            usleep($pauseUs);
        }
    }
}

/**
 * Prepares and runs one statement with bound values, trying it as often as
 * its connection allows while the database is busy. A damaged file ends in
 * its sentence (kelva_db_failure).
 */
function kelva_query(PDO $pdo, string $sql, array $params = []): PDOStatement
{
    $connection = kelva_connection($pdo);
    try {
        return kelva_retry(static function () use ($pdo, $sql, $params): PDOStatement {
            $st = $pdo->prepare($sql);
            foreach (array_values($params) as $i => $v) {
                $type = match (true) {
                    is_int($v) => PDO::PARAM_INT,
                    is_bool($v) => PDO::PARAM_INT,
                    $v === null => PDO::PARAM_NULL,
                    default => PDO::PARAM_STR,
                };
                $st->bindValue($i + 1, is_bool($v) ? (int) $v : $v, $type);
            }
            $st->execute();
            return $st;
        }, $connection['tries']);
    } catch (PDOException $e) {
        throw kelva_db_failure($e, $connection['name']);
    }
}

/** Runs $work inside one immediate transaction, retrying while busy. */
function kelva_transaction(PDO $pdo, callable $work): mixed
{
    $connection = kelva_connection($pdo);
    try {
        return kelva_retry(static function () use ($pdo, $work) {
            $pdo->exec('BEGIN IMMEDIATE');
            try {
                $result = $work($pdo);
                $pdo->exec('COMMIT');
                return $result;
            } catch (Throwable $e) {
                $pdo->exec('ROLLBACK');
                throw $e;
            }
        }, $connection['tries']);
    } catch (PDOException $e) {
        throw kelva_db_failure($e, $connection['name']);
    }
}

/**
 * Finds the first version marker in one file, reading it in chunks and
 * searching each chunk joined to the tail of the previous one, so that a
 * marker across a chunk border is still found. A match that runs up to the
 * end of the searched window may continue in the next chunk and only
 * counts once the window ends after it or the file ends.
 */
function kelva_plc_version_in(string $path, int $chunk = KELVA_PLC_CHUNK): string
{
    $fh = @fopen($path, 'rb');
    if ($fh === false) {
        return '';
    }
    $found = '';
    $tail = '';
    try {
        while (true) {
            $data = fread($fh, $chunk);
            if ($data === false) {
                break;
            }
            $eof = $data === '' || feof($fh);
            $window = $tail . $data;
            if (preg_match('/PLC_VER=([0-9][0-9A-Za-z.]*)/', $window, $m, PREG_OFFSET_CAPTURE) === 1) {
                $end = $m[1][1] + strlen($m[1][0]);
                if ($end < strlen($window) || $eof) {
                    $found = $m[1][0];
                    break;
                }
                // Cut short by the window: keep the marker whole for the
                // next round, however long it is.
                $tail = substr($window, $m[0][1]);
            } else {
                $tail = substr($window, -KELVA_PLC_OVERLAP);
            }
            if ($eof) {
                break;
            }
        }
    } finally {
        fclose($fh);
    }
    return $found;
}

/**
 * Version of the installed control runtime: the marker of the current
 * program file, else of the older one, else an empty text.
 *
 * @param list<string> $files
 */
function kelva_plc_version(array $files = KELVA_PLC_FILES): string
{
    foreach ($files as $file) {
        $version = kelva_plc_version_in($file);
        if ($version !== '') {
            return $version;
        }
    }
    return '';
}
