<?php
// The racks of one room drawn to scale; a rack opens its shelves.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';
require_once __DIR__ . '/partials/rack-plan.php';

$db = kelva_test_db();
$room = kelva_parent_or_404($db, 'room', 'SELECT * FROM "Room" WHERE "Id" = ?', 'Room plan', [['Lab Plan', 'RoomView.php'], ['Room', null]],
    'Choose a room on the Lab Plan first.');
$roomId = (int) $room['Id'];
$racks = kelva_query($db, 'SELECT * FROM "Rack" WHERE "RoomId" = ? AND "Id" != 1 ORDER BY "Name", "Id"', [$roomId])->fetchAll();

kelva_page_start((string) $room['Name'], [
    'subtitle' => kelva_num((float) $room['Width']) . ' m wide, ' . kelva_num((float) $room['Length']) . ' m long. Select a rack to see its shelves.',
    'crumbs' => [['Lab Plan', 'RoomView.php'], [(string) $room['Name'], null]],
    'refresh' => 60,
]);
echo '<section class="card">';
kelva_rack_plan($room, $racks, static fn (array $r): string => 'ShelfView.php?rack=' . (int) $r['Id']);
echo '</section>';
if ($racks === []) {
    echo '<p class="empty">No racks in this room yet. Add them under <a href="RackConfig.php?room=', (int) $roomId, '">Racks</a>.</p>';
}
kelva_page_end();
