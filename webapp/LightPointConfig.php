<?php
// Light points: digital outputs that switch lights by a light condition.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

kelva_crud_page([
    'table' => 'LightPoint',
    'noun' => 'light point',
    'order' => 'Name',
    'add' => true,
    'remove' => true,
    'fields' => [
        'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
        'Active' => ['label' => 'Active', 'type' => 'flag'],
        'LightConditionId' => ['label' => 'Light condition', 'type' => 'ref', 'ref' => 'LightCondition'],
        'DOAddressId' => ['label' => 'Digital output', 'type' => 'ref', 'ref' => 'DOAddress'],
        'ExtraInformation' => ['label' => 'Note', 'type' => 'text', 'max' => 255],
    ],
], 'Light Points', 'Digital outputs that switch lights on the schedule of their light condition.');
