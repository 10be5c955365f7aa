<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

final class BusyRetryTest extends TestCase
{
    private static function busy(): PDOException
    {
        $e = new PDOException('SQLSTATE[HY000]: General error: 5 database is locked');
        $e->errorInfo = ['HY000', 5, 'database is locked'];
        return $e;
    }

    public function testBusyIsTriedABoundedNumberOfTimesThenReported(): void
    {
        $calls = 0;
        try {
            kelva_retry(static function () use (&$calls) {
                $calls++;
                throw self::busy();
            }, 3, 0);
            $this->fail('no error');
        } catch (KelvaDbError $e) {
            $this->assertSame('The database is busy. Please try again in a moment.', $e->getMessage());
        }
        $this->assertSame(3, $calls);
    }

    public function testBusyThatClearsSucceedsAndOtherErrorsPassAtOnce(): void
    {
        $calls = 0;
        $this->assertSame('ok', kelva_retry(static function () use (&$calls) {
            if (++$calls < 2) {
                throw self::busy();
            }
            return 'ok';
        }, 3, 0));

        $calls = 0;
        $this->expectException(PDOException::class);
        try {
            kelva_retry(static function () use (&$calls) {
                $calls++;
                throw new PDOException('no such table: Nope');
            }, 3, 0);
        } finally {
            $this->assertSame(1, $calls);
        }
    }

    public function testALockedDatabaseEndsInTheBusySentence(): void
    {
        $dir = Fixture::dir();
        try {
            $holder = Fixture::database($dir . '/test.db', 'test.sql');
            $holder->exec('BEGIN EXCLUSIVE');
            $page = kelva_open_sqlite($dir . '/test.db', false, 20);
            $this->expectException(KelvaDbError::class);
            kelva_query($page, "UPDATE ControlPoint SET Active = 1 WHERE Id = 1");
        } finally {
            Fixture::removeDir($dir);
        }
    }

    public function testOpeningNeverCreatesAMissingFile(): void
    {
        $dir = Fixture::dir();
        try {
            foreach ([true, false] as $readOnly) {
                try {
                    kelva_open_sqlite($dir . '/test.db', $readOnly, 10);
                    $this->fail('opened a missing file');
                } catch (KelvaDbError $e) {
                    $this->assertSame('test.db does not exist on this controller.', $e->getMessage());
                }
                $this->assertFileDoesNotExist($dir . '/test.db');
            }
        } finally {
            Fixture::removeDir($dir);
        }
    }
}
