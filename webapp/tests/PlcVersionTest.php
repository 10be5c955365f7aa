<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;

final class PlcVersionTest extends TestCase
{
    private string $dir;

    protected function setUp(): void
    {
        $this->dir = Fixture::dir();
    }

    protected function tearDown(): void
    {
        Fixture::removeDir($this->dir);
    }

    private function file(string $name, string $bytes): string
    {
        $path = $this->dir . '/' . $name;
        file_put_contents($path, $bytes);
        return $path;
    }

    public function testMarkerFoundAtEveryOffsetAcrossTheChunkBorder(): void
    {
        $marker = "PLC_VER=15.0.1\0";
        $len = strlen($marker);
        for ($start = KELVA_PLC_CHUNK - $len - 1; $start <= KELVA_PLC_CHUNK + 1; $start++) {
            $bytes = str_repeat("\x7f", $start) . $marker . str_repeat("\x01", 2 * KELVA_PLC_CHUNK - $start);
            $path = $this->file('cropctlbasic', $bytes);
            $this->assertSame('15.0.1', kelva_plc_version_in($path), "marker at offset $start");
        }
    }

    public function testVersionCutByTheChunkBorderIsNotTakenShort(): void
    {
        // "...PLC_VER=15.0" ends the first chunk exactly, ".1\0" begins the next.
        $head = 'PLC_VER=15.0';
        $bytes = str_repeat('x', KELVA_PLC_CHUNK - strlen($head)) . $head . ".1\0tail";
        $this->assertSame('15.0.1', kelva_plc_version_in($this->file('a', $bytes)));
        // A version longer than the carried-over tail still comes out whole.
        $long = 'PLC_VER=15.0.1.20261215.beta3';
        $bytes = str_repeat('x', KELVA_PLC_CHUNK - 20) . $long . "\0";
        $this->assertSame('15.0.1.20261215.beta3', kelva_plc_version_in($this->file('b', $bytes)));
    }

    public function testMarkerAtTheVeryEndOfTheFileCounts(): void
    {
        $this->assertSame('9.8', kelva_plc_version_in($this->file('c', str_repeat('y', 70000) . 'PLC_VER=9.8')));
    }

    public function testFirstMatchWinsAndNonVersionsAreSkipped(): void
    {
        $this->assertSame('2.0', kelva_plc_version_in($this->file('d', "PLC_VER=x PLC_VER=2.0\0PLC_VER=3.0\0")));
    }

    public function testFallsBackToTheOlderProgramFile(): void
    {
        $new = $this->dir . '/cropctlbasic';
        $old = $this->file('cropctl', "\x00ELF...PLC_VER=12.4\0...");
        $this->assertSame('12.4', kelva_plc_version([$new, $old]), 'current program missing');
        $this->file('cropctlbasic', 'no marker in here');
        $this->assertSame('12.4', kelva_plc_version([$new, $old]), 'current program without marker');
        $this->file('cropctlbasic', "PLC_VER=15.1\0");
        $this->assertSame('15.1', kelva_plc_version([$new, $old]), 'current program preferred');
        $this->assertSame('', kelva_plc_version([$this->dir . '/none', $this->dir . '/neither']));
    }
}
