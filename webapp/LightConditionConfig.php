<?php
// Day schedules of up to three on/off periods, shared by light points.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

$fields = ['Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true]];
for ($w = 1; $w <= 3; $w++) {
    $fields["Active$w"] = ['label' => 'On', 'type' => 'flag', 'group' => "Period $w"];
    $fields["OnHour$w"] = ['label' => 'On hour', 'type' => 'int', 'min' => 0, 'max' => 23];
    $fields["OnMinute$w"] = ['label' => 'On minute', 'type' => 'int', 'min' => 0, 'max' => 59];
    $fields["OffHour$w"] = ['label' => 'Off hour (24 = end of day)', 'type' => 'int', 'min' => 0, 'max' => 24];
    $fields["OffMinute$w"] = ['label' => 'Off minute', 'type' => 'int', 'min' => 0, 'max' => 59];
}
$fields['ExtraInformation'] = ['label' => 'Note', 'type' => 'text', 'max' => 255, 'group' => 'Note'];

kelva_crud_page([
    'table' => 'LightCondition',
    'noun' => 'light condition',
    'order' => 'Name',
    'add' => true,
    'remove' => true,
    'fields' => $fields,
    'validate' => static function (array $v): ?string {
        for ($w = 1; $w <= 3; $w++) {
            if ($v["OffHour$w"] === 24 && $v["OffMinute$w"] !== 0) {
                return "Period $w: an off hour of 24 means the end of the day and takes minute 0.";
            }
        }
        return null;
    },
    'extra' => static function (array $row): string {
        $periods = [];
        for ($w = 1; $w <= 3; $w++) {
            $periods[] = ['active' => (int) $row["Active$w"] === 1, 'on' => [(int) $row["OnHour$w"], (int) $row["OnMinute$w"]],
                'off' => [(int) $row["OffHour$w"], (int) $row["OffMinute$w"]]];
        }
        return '<div class="schedule" x-data="lightSchedule" data-periods="' . h(json_encode($periods)) . '">'
            . '<div class="schedule-bar" x-ref="bar"></div>'
            . '<ul class="schedule-list" x-ref="list"></ul></div>';
    },
], 'Light Conditions', 'Up to three periods a day in controller time. A period must end after it starts: the runtime does not apply periods that cross midnight.');
