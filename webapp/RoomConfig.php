<?php
// The growth rooms of this controller (at most five) with their sensors.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

kelva_crud_page([
    'table' => 'Room',
    'noun' => 'growth room',
    'add' => true,
    'limit' => 5,
    'fields' => [
        'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
        'Active' => ['label' => 'Active', 'type' => 'flag'],
        'Length' => ['label' => 'Length (m)', 'type' => 'float', 'min' => 1, 'max' => 500, 'step' => '0.1', 'default' => 10],
        'Width' => ['label' => 'Width (m)', 'type' => 'float', 'min' => 1, 'max' => 500, 'step' => '0.1', 'default' => 6],
        'TSensorId' => ['label' => 'Temperature sensor', 'type' => 'ref', 'ref' => 'TSensor'],
        'RVSensorId' => ['label' => 'Humidity sensor', 'type' => 'ref', 'ref' => 'RVSensor'],
    ],
    'links' => static fn (array $row): string => '<a class="btn btn-secondary btn-small" href="RackConfig.php?room=' . (int) $row['Id'] . '">Racks</a>'
        . ' <a class="btn btn-secondary btn-small" href="RackView.php?room=' . (int) $row['Id'] . '">Plan</a>',
], 'Growth Rooms', 'The rooms this controller manages, up to five.');
