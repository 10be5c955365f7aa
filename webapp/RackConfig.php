<?php
// The racks of one room; adding a rack creates its shelves and rows.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';
require_once __DIR__ . '/partials/rack-plan.php';

$db = kelva_test_db();
$room = kelva_parent_or_404($db, 'room', 'SELECT * FROM "Room" WHERE "Id" = ?', 'Racks', [['Growth Rooms', 'RoomConfig.php'], ['Racks', null]],
    'Choose a growth room first.', '<p><a class="btn btn-secondary" href="RoomConfig.php">Growth Rooms</a></p>');
$roomId = (int) $room['Id'];

$types = array_map(static fn (array $t): string => $t[4], KELVA_RACK_TYPES);
$def = [
    'table' => 'Rack',
    'noun' => 'rack',
    'order' => 'Name',
    'add' => true,
    'remove' => true,
    'scope' => ['RoomId' => $roomId],
    'query' => ['room' => $roomId],
    'insert_defaults' => [],
    'fields' => [
        'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
        'Active' => ['label' => 'Active', 'type' => 'flag'],
        'PositionX' => ['label' => 'Position across the width (m)', 'type' => 'float', 'min' => 0, 'max' => 500, 'step' => '0.1'],
        'PositionY' => ['label' => 'Position along the length (m)', 'type' => 'float', 'min' => 0, 'max' => 500, 'step' => '0.1'],
        'Orientation' => ['label' => 'Orientation', 'type' => 'select', 'options' => [1 => 'Horizontal', 0 => 'Vertical']],
        'Type' => ['label' => 'Type', 'type' => 'select', 'options' => $types, 'default' => KELVA_RACK_DEFAULT],
    ],
    'on_insert' => static function (PDO $db, int $rackId, array $values): void {
        [$shelves, $rows] = kelva_rack_type($values['Type']);
        for ($s = 1; $s <= $shelves; $s++) {
            kelva_query($db, 'INSERT INTO "Shelf" ("RackId", "Name", "Active", "LightPointId") VALUES (?, ?, 1, 1)', [$rackId, "Shelf $s"]);
            $shelfId = (int) $db->lastInsertId();
            for ($r = 1; $r <= $rows; $r++) {
                kelva_query($db, 'INSERT INTO "Row" ("ShelfId", "Name", "Active", "ControlPointId") VALUES (?, ?, 1, 1)', [$shelfId, "Row $r"]);
            }
        }
    },
    'on_delete' => static function (PDO $db, int $rackId): void {
        kelva_query($db, 'DELETE FROM "Row" WHERE "ShelfId" IN (SELECT "Id" FROM "Shelf" WHERE "RackId" = ? AND "Id" != 1)', [$rackId]);
        kelva_query($db, 'DELETE FROM "Shelf" WHERE "RackId" = ? AND "Id" != 1', [$rackId]);
    },
    'links' => static fn (array $row): string => '<a class="btn btn-secondary btn-small" href="ShelfConfig.php?rack=' . (int) $row['Id'] . '">Shelves and rows</a>',
];
kelva_crud_handle($db, $def);
kelva_page_start('Racks of ' . $room['Name'], [
    'subtitle' => 'Positions are the rack\'s corner in metres from the room\'s corner.',
    'crumbs' => [['Growth Rooms', 'RoomConfig.php'], [(string) $room['Name'], null]],
]);
echo '<section class="card">';
kelva_rack_plan($room, kelva_crud_rows($db, $def), static fn (array $r): string => 'ShelfConfig.php?rack=' . (int) $r['Id']);
echo '</section>';
kelva_crud_render($db, $def);
kelva_page_end();
