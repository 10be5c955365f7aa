<?php
// Loads the page logic without serving a page, and builds fresh databases
// from the schema sources of the runtime.
declare(strict_types=1);

error_reporting(E_ALL);
set_error_handler(static function (int $no, string $msg, string $file, int $line): bool {
    if ((error_reporting() & $no) === 0) {
        return false; // silenced on purpose with @
    }
    throw new ErrorException($msg, 0, $no, $file, $line);
});

require_once __DIR__ . '/../config.php';
require_once __DIR__ . '/../partials/ui.php';
require_once __DIR__ . '/../partials/audit.php';

final class Fixture
{
    public const SCHEMA_DIR = __DIR__ . '/../../runtime/schema';

    /** A new empty folder under the system's temporary folder. */
    public static function dir(): string
    {
        $dir = sys_get_temp_dir() . '/kelva-webapp-' . bin2hex(random_bytes(6));
        mkdir($dir, 0700, true);
        return $dir;
    }

    public static function removeDir(string $dir): void
    {
        if (!is_dir($dir)) {
            return;
        }
        $items = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($dir, FilesystemIterator::SKIP_DOTS), RecursiveIteratorIterator::CHILD_FIRST);
        foreach ($items as $item) {
            $item->isDir() && !$item->isLink() ? rmdir($item->getPathname()) : unlink($item->getPathname());
        }
        rmdir($dir);
    }

    /** Creates $path from runtime/schema/$schema and returns a read-write connection. */
    public static function database(string $path, string $schema): PDO
    {
        $sql = file_get_contents(self::SCHEMA_DIR . '/' . $schema);
        if ($sql === false) {
            throw new RuntimeException("schema $schema missing");
        }
        $pdo = new PDO('sqlite:' . $path, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC]);
        $pdo->exec($sql);
        $pdo->exec('PRAGMA synchronous = OFF'); // fixtures only: no fsync per row
        return $pdo;
    }

    /**
     * Inserts one event with sensible defaults for the columns not given.
     */
    public static function event(PDO $log, array $cols): int
    {
        $row = $cols + ['Utc' => time(), 'Ms' => 0, 'MonoMs' => 0, 'RunId' => 1000, 'Tick' => 1, 'Severity' => 1,
            'Category' => 'system', 'Code' => 'SCAN_RESULT', 'SubjectType' => 'sys', 'SubjectId' => null, 'SubjectName' => null,
            'Block' => null, 'Output' => null, 'Value' => null, 'Reason' => null, 'Details' => null];
        $names = array_keys($row);
        $st = $log->prepare('INSERT INTO AuditEvent (' . implode(', ', $names) . ') VALUES (' . implode(', ', array_fill(0, count($names), '?')) . ')');
        $st->execute(array_values($row));
        return (int) $log->lastInsertId();
    }
}

require_once __DIR__ . '/ServedCopy.php';
