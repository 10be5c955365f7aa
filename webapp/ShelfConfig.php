<?php
// The shelves of one rack and the rows of each shelf.
declare(strict_types=1);

require_once __DIR__ . '/partials/crud-page.php';

$db = kelva_test_db();
$rack = kelva_parent_or_404($db, 'rack', 'SELECT "Rack".*, "Room"."Name" AS RoomName FROM "Rack" LEFT JOIN "Room" ON "Room"."Id" = "Rack"."RoomId" WHERE "Rack"."Id" = ?',
    'Shelves', [['Growth Rooms', 'RoomConfig.php'], ['Shelves', null]], 'Choose a rack first.');
$rackId = (int) $rack['Id'];

$shelfDef = [
    'table' => 'Shelf',
    'noun' => 'shelf',
    'plural' => 'shelves',
    'prefix' => 'shelf-',
    'add' => true,
    'remove' => true,
    'scope' => ['RackId' => $rackId],
    'query' => ['rack' => $rackId],
    'hidden' => ['kind' => 'shelf'],
    'fields' => [
        'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
        'Active' => ['label' => 'Active', 'type' => 'flag'],
        'LightPointId' => ['label' => 'Light point', 'type' => 'ref', 'ref' => 'LightPoint'],
    ],
    'on_delete' => static function (PDO $db, int $shelfId): void {
        kelva_query($db, 'DELETE FROM "Row" WHERE "ShelfId" = ? AND "Id" != 1', [$shelfId]);
    },
];
$rowDef = static fn (int $shelfId): array => [
    'table' => 'Row',
    'noun' => 'row',
    'prefix' => 'shelf' . $shelfId . '-row-',
    'add' => true,
    'remove' => true,
    'scope' => ['ShelfId' => $shelfId],
    'query' => ['rack' => $rackId],
    'hidden' => ['kind' => 'row', 'shelf' => $shelfId],
    'fields' => [
        'Name' => ['label' => 'Name', 'type' => 'text', 'max' => 79, 'required' => true],
        'Active' => ['label' => 'Active', 'type' => 'flag'],
        'ControlPointId' => ['label' => 'Control point', 'type' => 'ref', 'ref' => 'ControlPoint'],
    ],
];

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    if (kelva_param($_POST, 'kind') === 'row') {
        $shelfId = kelva_int(kelva_param($_POST, 'shelf'), 2, 2147483647);
        $owned = $shelfId !== null && kelva_query($db, 'SELECT 1 FROM "Shelf" WHERE "Id" = ? AND "RackId" = ?', [$shelfId, $rackId])->fetchColumn() !== false;
        if (!$owned) {
            $error = kelva_check_post();
            if ($error !== null) {
                kelva_refuse($error);
            }
            kelva_flash('Shelf not found.', 'error');
            kelva_redirect('ShelfConfig.php', ['rack' => $rackId]);
        }
        kelva_crud_handle($db, $rowDef($shelfId));
    }
    kelva_crud_handle($db, $shelfDef);
}

kelva_page_start('Shelves of ' . $rack['Name'], [
    'subtitle' => 'Each shelf can carry a light point; each row is watered by a control point.',
    'crumbs' => [['Growth Rooms', 'RoomConfig.php'], [(string) ($rack['RoomName'] ?? 'Room'), 'RackConfig.php?room=' . (int) $rack['RoomId']], [(string) $rack['Name'], null]],
]);
$shelfDef['extra'] = static function (array $shelf) use ($db, $rowDef): string {
    ob_start();
    echo '<div class="subrecords"><h3 class="form-group-title">Rows</h3>';
    kelva_crud_render($db, $rowDef((int) $shelf['Id']));
    echo '</div>';
    return (string) ob_get_clean();
};
kelva_crud_render($db, $shelfDef);
kelva_page_end();
