<?php
// The analog output that sets the irrigation pressure, and its range.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

kelva_crud_page([
    'table' => 'PressureController',
    'noun' => 'pressure controller',
    'add' => true,
    'remove' => true,
    'limit' => 1,
    'fields' => [
        'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
        'Active' => ['label' => 'Active', 'type' => 'flag'],
        'AOAddressId' => ['label' => 'Analog output', 'type' => 'ref', 'ref' => 'AOAddress'],
        'MinValue' => ['label' => 'Pressure at output 0 (bar)', 'type' => 'float', 'min' => 0, 'max' => 100, 'step' => '0.01'],
        'MaxValue' => ['label' => 'Pressure at full scale (bar)', 'type' => 'float', 'min' => 0, 'max' => 100, 'step' => '0.01'],
    ],
    'validate' => static fn (array $v): ?string => $v['MinValue'] < $v['MaxValue'] ? null : 'The pressure at output 0 must be below the pressure at full scale.',
], 'Pressure Controller', 'The analog output that sets the irrigation pressure and its working range.');
