<?php
// The shelves and rows of one rack, with the buttons that switch a row's
// control point: active, manual immersion, manual ventilation.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

/**
 * Row buttons: action => [column, text when off, text when on, what is
 * switched, its words for off and on]. Each button sets the state its
 * label names, so a page drawn before the runtime changed the flag (a
 * manual time that ran out, a culture that finished) never does the
 * opposite of what it says.
 */
const KELVA_ROW_ACTIONS = [
    'active' => ['Active', 'Activate', 'Deactivate', '%s', 'inactive', 'active'],
    'immersion' => ['ManualImmersion', 'Manual immersion on', 'Manual immersion off', 'Manual immersion of %s', 'off', 'on'],
    'ventilation' => ['ManualVentilation', 'Manual ventilation on', 'Manual ventilation off', 'Manual ventilation of %s', 'off', 'on'],
];

$db = kelva_test_db();
$rack = kelva_parent_or_404($db, 'rack', 'SELECT "Rack".*, "Room"."Name" AS RoomName FROM "Rack" LEFT JOIN "Room" ON "Room"."Id" = "Rack"."RoomId" WHERE "Rack"."Id" = ?',
    'Shelves', [['Lab Plan', 'RoomView.php'], ['Rack', null]], 'Choose a rack on the room plan first.');
$rackId = (int) $rack['Id'];

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $error = kelva_check_post();
    if ($error !== null) {
        kelva_refuse($error);
    }
    $action = kelva_param($_POST, 'toggle');
    $to = kelva_param($_POST, 'to');
    $cp = kelva_int(kelva_param($_POST, 'cp'), 2, 2147483647);
    if ($action === null || !isset(KELVA_ROW_ACTIONS[$action]) || $cp === null || ($to !== '0' && $to !== '1')) {
        kelva_flash('Unknown row command. Please reload the page and try again.', 'error');
    } else {
        // The column comes from the fixed table above, never from the request.
        [$column, , , $subject, $offWord, $onWord] = KELVA_ROW_ACTIONS[$action];
        $onRack = ' AND "Id" IN (SELECT "ControlPointId" FROM "Row" r JOIN "Shelf" s ON s."Id" = r."ShelfId" WHERE s."RackId" = ?)';
        $name = kelva_query($db, 'SELECT "Name" FROM "ControlPoint" WHERE "Id" = ? AND "Id" != 1' . $onRack, [$cp, $rackId])->fetchColumn();
        if ($name === false) {
            kelva_flash('Control point not found on this rack.', 'error');
        } else {
            $what = sprintf($subject, $name);
            $word = $to === '1' ? $onWord : $offWord;
            $st = kelva_query($db, "UPDATE \"ControlPoint\" SET \"$column\" = ? WHERE \"Id\" = ? AND \"$column\" IS NOT ?" . $onRack,
                [(int) $to, $cp, (int) $to, $rackId]);
            kelva_flash($st->rowCount() === 1
                ? "$what is now $word; the control runtime acts on it within a second."
                : "$what was already $word; nothing was changed.");
        }
    }
    kelva_redirect('ShelfView.php', ['rack' => $rackId]);
}

$shelves = kelva_query($db, 'SELECT s.*, lp."Name" AS LightName, lp."Active" AS LightActive FROM "Shelf" s LEFT JOIN "LightPoint" lp ON lp."Id" = s."LightPointId" AND lp."Id" != 1'
    . ' WHERE s."RackId" = ? AND s."Id" != 1 ORDER BY s."Name", s."Id"', [$rackId])->fetchAll();
$rowsOf = static fn (int $shelfId): array => kelva_query($db,
    'SELECT r.*, cp."Id" AS CpId, cp."Name" AS CpName, cp."Active" AS CpActive, cp."ManualImmersion", cp."ManualVentilation"'
    . ' FROM "Row" r LEFT JOIN "ControlPoint" cp ON cp."Id" = r."ControlPointId" AND cp."Id" != 1 WHERE r."ShelfId" = ? AND r."Id" != 1 ORDER BY r."Name", r."Id"',
    [$shelfId])->fetchAll();

kelva_page_start((string) $rack['Name'], [
    'subtitle' => 'Shelves, rows and what drives them.',
    'crumbs' => [['Lab Plan', 'RoomView.php'], [(string) ($rack['RoomName'] ?? 'Room'), 'RackView.php?room=' . (int) $rack['RoomId']], [(string) $rack['Name'], null]],
    'refresh' => 60,
]);
if ($shelves === []) {
    echo '<p class="empty">This rack has no shelves. Set them up under <a href="ShelfConfig.php?rack=', (int) $rackId, '">Shelves and rows</a>.</p>';
}
$action = 'ShelfView.php?rack=' . (int) $rackId;
foreach ($shelves as $shelf) {
    echo '<section class="card"><div class="card-head"><h2 class="card-title">', h($shelf['Name']), '</h2>';
    echo '<span class="muted">', kelva_icon('light'), ' ', $shelf['LightName'] !== null ? h($shelf['LightName']) . ((int) $shelf['LightActive'] === 1 ? '' : ' (inactive)') : 'no light point', '</span></div>';
    $rows = $rowsOf((int) $shelf['Id']);
    if ($rows === []) {
        echo '<p class="empty">No rows.</p>';
    }
    foreach ($rows as $row) {
        echo '<div class="row-line"><div><strong>', h($row['Name']), '</strong> ';
        if ($row['CpId'] === null) {
            echo '<span class="muted">no control point</span></div></div>';
            continue;
        }
        echo '<span class="muted">', kelva_icon('drop'), ' ', h($row['CpName']), '</span>';
        echo (int) $row['CpActive'] === 1 ? ' <span class="badge badge-ok">active</span>' : ' <span class="badge badge-none">inactive</span>';
        echo '</div><div class="row-actions">';
        foreach (KELVA_ROW_ACTIONS as $key => [$column, $offText, $onText]) {
            $on = (int) $row[$column === 'Active' ? 'CpActive' : $column] === 1;
            $text = $on ? $onText : $offText;
            echo kelva_form_open($action, ['cp' => (int) $row['CpId'], 'to' => $on ? 0 : 1], 'inline-form');
            echo kelva_button('toggle', $key, $text, $on ? 'warn' : 'secondary', $text . ' for ' . $row['CpName'] . '?');
            echo '</form>';
        }
        echo '</div></div>';
    }
    echo '</section>';
}
kelva_page_end();
