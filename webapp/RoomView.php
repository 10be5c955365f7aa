<?php
// Every active room with its current temperature and humidity.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

/** Scales a raw 16-bit reading to the sensor's range; null without a sensor. */
function kelva_sensor_reading(?array $s): ?array
{
    if ($s === null || (int) $s['SensorId'] === 1 || $s['Raw'] === null) {
        return null;
    }
    $min = (float) $s['MinValue'];
    $max = (float) $s['MaxValue'];
    $value = $min + ((int) $s['Raw'] / 32767) * ($max - $min);
    $flag = $value < $min ? 'low' : ($value > $max ? 'high' : null);
    return ['value' => $value, 'flag' => $flag, 'name' => (string) $s['SensorName']];
}

$db = kelva_test_db();
$rooms = kelva_query($db, 'SELECT * FROM "Room" WHERE "Id" != 1 AND "Active" = 1 ORDER BY "Name", "Id"')->fetchAll();
$sensor = static function (string $table, int $id) use ($db): ?array {
    $sql = $table === 'TSensor'
        ? 'SELECT s."Id" AS SensorId, s."Name" AS SensorName, s."MinValue", s."MaxValue", a."Value" AS Raw FROM "TSensor" s LEFT JOIN "AIAddress" a ON a."Id" = s."AIAddressId" AND a."Id" != 1 WHERE s."Id" = ?'
        : 'SELECT s."Id" AS SensorId, s."Name" AS SensorName, s."MinValue", s."MaxValue", a."Value" AS Raw FROM "RVSensor" s LEFT JOIN "AIAddress" a ON a."Id" = s."AIAddressId" AND a."Id" != 1 WHERE s."Id" = ?';
    $row = kelva_query($db, $sql, [$id])->fetch();
    return $row === false ? null : $row;
};

kelva_page_start('Lab Plan', ['subtitle' => 'Active growth rooms with their current climate.', 'refresh' => 60]);
if ($rooms === []) {
    echo '<p class="empty">No active growth rooms. Set them up under <a href="RoomConfig.php">Growth Rooms</a>.</p>';
}
echo '<div class="tiles">';
foreach ($rooms as $room) {
    $t = kelva_sensor_reading($sensor('TSensor', (int) $room['TSensorId']));
    $rh = kelva_sensor_reading($sensor('RVSensor', (int) $room['RVSensorId']));
    echo '<a class="tile room-tile" href="RackView.php?room=', (int) $room['Id'], '">';
    echo '<span class="tile-title">', h($room['Name']), '</span>';
    foreach ([['Temperature', $t, '°C', 'thermo'], ['Humidity', $rh, '% RH', 'drop']] as [$label, $r, $unit, $icon]) {
        echo '<span class="reading', $r && $r['flag'] ? ' is-alarm' : '', '">', kelva_icon($icon), '<span class="reading-label">', h($label), '</span>';
        if ($r === null) {
            echo '<span class="reading-value muted">no sensor</span>';
        } else {
            echo '<span class="reading-value">', h(number_format($r['value'], 1, '.', '')), ' ', h($unit), '</span>';
            if ($r['flag'] !== null) {
                echo '<span class="badge badge-bad">', $r['flag'] === 'low' ? 'below minimum' : 'above maximum', '</span>';
            }
        }
        echo '</span>';
    }
    echo '<span class="tile-text">', h(kelva_num((float) $room['Width'])), ' × ', h(kelva_num((float) $room['Length'])), ' m</span></a>';
}
echo '</div>';
kelva_page_end();
