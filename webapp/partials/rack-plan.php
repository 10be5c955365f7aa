<?php
// The to-scale plan of a room: its floor and its racks at their positions,
// drawn as SVG in metres.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);

require_once __DIR__ . '/ui.php';

/** Rack types: key => [shelves, rows per shelf, length m, depth m, text]. */
const KELVA_RACK_TYPES = [
    'S3R2' => [3, 2, 2.4, 0.8, '3 shelves, 2 rows each'],
    'S5R2' => [5, 2, 2.4, 0.8, '5 shelves, 2 rows each'],
    'S5R4' => [5, 4, 4.8, 0.8, '5 shelves, 4 rows each'],
    'S7R2' => [7, 2, 2.4, 0.8, '7 shelves, 2 rows each'],
];
const KELVA_RACK_DEFAULT = 'S5R2';

/** @return array{0:int,1:int,2:float,3:float,4:string} */
function kelva_rack_type(?string $type): array
{
    return KELVA_RACK_TYPES[$type ?? ''] ?? KELVA_RACK_TYPES[KELVA_RACK_DEFAULT];
}

/**
 * Prints the plan. $room has Length (y) and Width (x); each rack has
 * PositionX, PositionY (its corner), Orientation (1 along x) and Type.
 * $link(rack) gives the address a rack opens, or null.
 */
function kelva_rack_plan(array $room, array $racks, ?callable $link = null): void
{
    $w = max(1.0, (float) $room['Width']);
    $l = max(1.0, (float) $room['Length']);
    $pad = 0.2;
    $view = sprintf('%.2f %.2f %.2f %.2f', -$pad, -$pad, $w + 2 * $pad, $l + 2 * $pad);
    echo '<svg class="rack-plan" viewBox="', $view, '" role="img" aria-label="Plan of ', h($room['Name']), '">';
    echo '<rect class="plan-floor" x="0" y="0" width="', kelva_num($w), '" height="', kelva_num($l), '"></rect>';
    for ($x = 1; $x < $w; $x++) {
        echo '<line class="plan-grid" x1="', $x, '" y1="0" x2="', $x, '" y2="', kelva_num($l), '"></line>';
    }
    for ($y = 1; $y < $l; $y++) {
        echo '<line class="plan-grid" x1="0" y1="', $y, '" x2="', kelva_num($w), '" y2="', $y, '"></line>';
    }
    foreach ($racks as $rack) {
        [, , $len, $depth] = kelva_rack_type(is_string($rack['Type'] ?? null) ? $rack['Type'] : null);
        $horizontal = (int) $rack['Orientation'] === 1;
        $rw = $horizontal ? $len : $depth;
        $rh = $horizontal ? $depth : $len;
        $x = (float) $rack['PositionX'];
        $y = (float) $rack['PositionY'];
        $href = $link ? $link($rack) : null;
        $outside = $x < 0 || $y < 0 || $x + $rw > $w || $y + $rh > $l;
        $cls = 'plan-rack' . ((int) $rack['Active'] === 1 ? '' : ' is-inactive') . ($outside ? ' is-outside' : '');
        if ($href !== null) {
            echo '<a href="', h($href), '">';
        }
        echo '<g class="', $cls, '"><title>', h($rack['Name']), $outside ? ' (outside the room)' : '', '</title>';
        echo '<rect x="', kelva_num($x), '" y="', kelva_num($y), '" width="', kelva_num($rw), '" height="', kelva_num($rh), '" rx="0.05"></rect>';
        echo '<text x="', kelva_num($x + $rw / 2), '" y="', kelva_num($y + $rh / 2), '" text-anchor="middle" dominant-baseline="middle">', h($rack['Name']), '</text></g>';
        if ($href !== null) {
            echo '</a>';
        }
    }
    echo '</svg>';
}
