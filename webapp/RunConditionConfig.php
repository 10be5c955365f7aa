<?php
// Irrigation recipes: cycle timings, their drift over the run, post-LAF
// immersion and fast drainage.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

$fields = [
    'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
    'RunPeriod' => ['label' => 'Run period (days, 0 = no end)', 'type' => 'int', 'min' => 0, 'max' => 3650],
];
foreach (['Immersion', 'Ventilation'] as $kind) {
    $fields["{$kind}Frequency"] = ['label' => "$kind every (minutes)", 'type' => 'int', 'min' => 0, 'max' => 100000, 'group' => $kind];
    $fields["{$kind}Duration"] = ['label' => "$kind duration (seconds)", 'type' => 'int', 'min' => 0, 'max' => 1800];
    $fields["{$kind}Pressure"] = ['label' => "$kind pressure (bar)", 'type' => 'float', 'min' => 0, 'max' => 100, 'step' => '0.01'];
}
foreach (['ImmersionFrequency' => 'minutes', 'VentilationFrequency' => 'minutes', 'ImmersionDuration' => 'seconds', 'VentilationDuration' => 'seconds'] as $base => $unit) {
    $title = preg_replace('/(?<=[a-z])(?=[A-Z])/', ' ', $base);
    $fields["{$base}VariationActive"] = ['label' => 'Active', 'type' => 'flag', 'group' => "$title drift"];
    $fields["{$base}VariationStart"] = ['label' => 'From day', 'type' => 'int', 'min' => 0, 'max' => 3650];
    $fields["{$base}VariationValue"] = ['label' => "Step ($unit)", 'type' => 'int', 'min' => -100000, 'max' => 100000];
    $fields["{$base}VariationInterval"] = ['label' => 'Every (days)', 'type' => 'int', 'min' => 0, 'max' => 3650];
}
$fields += [
    'PostLAFImmersionActive' => ['label' => 'Post-LAF immersion', 'type' => 'flag', 'group' => 'Post-LAF immersion and fast drainage'],
    'FastDrainageActive' => ['label' => 'Fast drainage', 'type' => 'flag'],
    'FastDrainageStart' => ['label' => 'Fast drainage start after immersion (seconds)', 'type' => 'int', 'min' => 0, 'max' => 86400],
    'FastDrainageDuration' => ['label' => 'Fast drainage duration (seconds)', 'type' => 'int', 'min' => 0, 'max' => 1800],
    'FastDrainagePressure' => ['label' => 'Fast drainage pressure (bar)', 'type' => 'float', 'min' => 0, 'max' => 100, 'step' => '0.01'],
    'ExtraInformation' => ['label' => 'Note', 'type' => 'text', 'max' => 255, 'group' => 'Note'],
];

kelva_crud_page([
    'table' => 'RunCondition',
    'noun' => 'run condition',
    'order' => 'Name',
    'add' => true,
    'remove' => true,
    'fields' => $fields,
], 'Run Conditions', 'Irrigation recipes that control points follow block by block.');
