<?php
// Temperature sensors on analog inputs with the range their input spans.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

kelva_crud_page([
    'table' => 'TSensor',
    'noun' => 'temperature sensor',
    'order' => 'Name',
    'add' => true,
    'remove' => true,
    'unique' => 'Name',
    'fields' => [
        'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
        'AIAddressId' => ['label' => 'Analog input', 'type' => 'ref', 'ref' => 'AIAddress'],
        'MinValue' => ['label' => 'Minimum (°C)', 'type' => 'float', 'min' => -50, 'max' => 150, 'step' => '0.1'],
        'MaxValue' => ['label' => 'Maximum (°C)', 'type' => 'float', 'min' => -50, 'max' => 150, 'step' => '0.1'],
    ],
    'validate' => static fn (array $v): ?string => $v['MinValue'] < $v['MaxValue'] ? null : 'The minimum must be below the maximum.',
], 'Temperature Sensors', 'The input spans the range from minimum to maximum; the Lab Plan flags readings outside it.');
