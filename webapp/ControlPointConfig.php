<?php
// Irrigation control points: two valves and up to five run conditions.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

$fields = [
    'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
    'Active' => ['label' => 'Active', 'type' => 'flag'],
    'DOAddressImmersionId' => ['label' => 'Immersion output', 'type' => 'ref', 'ref' => 'DOAddress'],
    'DOAddressVentilationId' => ['label' => 'Ventilation output', 'type' => 'ref', 'ref' => 'DOAddress'],
];
for ($i = 1; $i <= 5; $i++) {
    $fields["RunCondition{$i}Id"] = ['label' => "Block $i run condition", 'type' => 'ref', 'ref' => 'RunCondition'];
}
$fields['ExtraInformation'] = ['label' => 'Note', 'type' => 'text', 'max' => 255];

kelva_crud_page([
    'table' => 'ControlPoint',
    'noun' => 'control point',
    'order' => 'Name',
    'add' => true,
    'remove' => true,
    'fields' => $fields,
], 'Control Points', 'Each control point follows its run conditions in turn, block 1 to 5.');
