<?php
// Plant-wide irrigation parameters, the one row of GlobalParameters.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

$zones = [];
for ($m = -12 * 60; $m <= 14 * 60; $m += 15) {
    $zone = ($m < 0 ? '-' : '+') . sprintf('%02d:%02d', intdiv(abs($m), 60), abs($m) % 60);
    $zones[$zone] = 'UTC' . $zone;
}

kelva_crud_page([
    'table' => 'GlobalParameters',
    'noun' => 'global parameters',
    'record_title' => 'Global parameters',
    'single' => true,
    'fields' => [
        'PostLAFImmersionStart' => ['label' => 'Post-LAF immersion start (seconds into the block)', 'type' => 'int', 'min' => 0, 'max' => 31536000],
        'PostLAFImmersionDuration' => ['label' => 'Post-LAF immersion duration (seconds)', 'type' => 'int', 'min' => 0, 'max' => 1800],
        'PostLAFImmersionPressure' => ['label' => 'Post-LAF immersion pressure (bar)', 'type' => 'float', 'min' => 0, 'max' => 100, 'step' => '0.01'],
        'MaximumSimultaneousValves' => ['label' => 'Valves open at once (at most)', 'type' => 'int', 'min' => 1, 'max' => 256],
        'TimeZone' => ['label' => 'Time zone offset', 'type' => 'select', 'options' => $zones],
    ],
], 'Global Parameters', 'Values that apply to every control point of the plant.');
