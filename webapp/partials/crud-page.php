<?php
// Shared list-and-edit markup and request handling of the configuration
// pages. A page describes its table with a definition written in code;
// table and column names are checked against the fixed map below and never
// taken from a request. Row 1 of each table is the "Empty" placeholder and
// is neither listed nor changed.
//
// A definition is an array with these keys (only table, noun and fields
// are required):
//
//   table            the table, a key of KELVA_TABLES
//   noun             what one record is called in messages ("light point")
//   plural           the noun's plural where it is not noun + "s"
//   fields           column => field, in form order (below)
//   order            the column the list is sorted by (default Id)
//   single           true: the table has the one row Id 1, which is edited
//   add, remove      true: records can be added, removed
//   limit            the most records the list may hold
//   unique           a column whose value no two records may share
//   validate         fn(values): ?string, a check over all fields; a
//                    sentence refuses the change
//   scope            column => id: the records belong to one parent row
//                    (a room's racks); set on insert, required on change
//   query            page-address parameters kept on the form and redirect
//   hidden           name => value: extra hidden fields of every form
//   prefix           prefix of the field ids, when a page shows several lists
//   insert_defaults  column => value: set on insert besides the fields
//   on_insert        fn(db, id, values): runs after an insert, in its
//                    transaction (a rack's shelves and rows)
//   on_delete        fn(db, id): runs before a delete, in its transaction
//   record_title     the title of every record instead of its Name
//   links            fn(row): trusted HTML of buttons beside a record's title
//   extra            fn(row): trusted HTML after a record's form
//   crumbs           breadcrumbs of kelva_crud_page
//
// A field is an array with label and type, and by type:
//
//   text    max (characters), required (true: not empty)
//   int     min, max
//   float   min, max, step (of the browser's field; default "any")
//   flag    a checkbox, stored as 0 or 1
//   ref     ref: the table whose Id it holds (its Name is shown)
//   select  options: value => text
//
// and optionally default (the value of the add form) and group (a heading
// shown before it). A stored value that a select or ref does not offer is
// shown as an extra choice, and a Save that sends it back keeps it.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);

require_once __DIR__ . '/layout.php';

/** Tables and columns the pages may name in SQL. */
const KELVA_TABLES = [
    'DOAddress' => ['Id', 'Name'],
    'AOAddress' => ['Id', 'Name'],
    'AIAddress' => ['Id', 'Name', 'Type', 'Value'],
    'ControlPoint' => ['Id', 'Active', 'Name', 'DOAddressImmersionId', 'DOAddressVentilationId', 'RunCondition1Id',
        'RunCondition2Id', 'RunCondition3Id', 'RunCondition4Id', 'RunCondition5Id', 'ManualImmersion',
        'ManualVentilation', 'ExtraInformation'],
    'RunCondition' => ['Id', 'Name', 'RunPeriod', 'ImmersionFrequency', 'ImmersionDuration', 'ImmersionPressure',
        'VentilationFrequency', 'VentilationDuration', 'VentilationPressure',
        'ImmersionFrequencyVariationActive', 'ImmersionFrequencyVariationStart', 'ImmersionFrequencyVariationValue', 'ImmersionFrequencyVariationInterval',
        'VentilationFrequencyVariationActive', 'VentilationFrequencyVariationStart', 'VentilationFrequencyVariationValue', 'VentilationFrequencyVariationInterval',
        'ImmersionDurationVariationActive', 'ImmersionDurationVariationStart', 'ImmersionDurationVariationValue', 'ImmersionDurationVariationInterval',
        'VentilationDurationVariationActive', 'VentilationDurationVariationStart', 'VentilationDurationVariationValue', 'VentilationDurationVariationInterval',
        'FastDrainageActive', 'FastDrainageStart', 'FastDrainageDuration', 'FastDrainagePressure', 'PostLAFImmersionActive', 'ExtraInformation'],
    'LightPoint' => ['Id', 'Active', 'Name', 'LightConditionId', 'DOAddressId', 'ExtraInformation'],
    'LightCondition' => ['Id', 'Name', 'Active1', 'Active2', 'Active3', 'OnHour1', 'OnHour2', 'OnHour3', 'OnMinute1',
        'OnMinute2', 'OnMinute3', 'OffHour1', 'OffHour2', 'OffHour3', 'OffMinute1', 'OffMinute2', 'OffMinute3', 'ExtraInformation'],
    'PressureController' => ['Id', 'Name', 'Active', 'AOAddressId', 'MinValue', 'MaxValue'],
    'GlobalParameters' => ['Id', 'PostLAFImmersionStart', 'PostLAFImmersionDuration', 'PostLAFImmersionPressure', 'MaximumSimultaneousValves', 'TimeZone'],
    'TSensor' => ['Id', 'Name', 'AIAddressId', 'MinValue', 'MaxValue'],
    'RVSensor' => ['Id', 'Name', 'AIAddressId', 'MinValue', 'MaxValue'],
    'Room' => ['Id', 'Name', 'Active', 'Length', 'Width', 'TSensorId', 'RVSensorId'],
    'Rack' => ['Id', 'RoomId', 'Name', 'PositionX', 'PositionY', 'Orientation', 'Active', 'Type'],
    'Shelf' => ['Id', 'RackId', 'Name', 'Active', 'LightPointId'],
    'Row' => ['Id', 'ShelfId', 'Name', 'Active', 'ControlPointId'],
];

/** Columns that point at a row of another table: table => [[table, column]]. */
const KELVA_REFERENCES = [
    'LightCondition' => [['LightPoint', 'LightConditionId']],
    'RunCondition' => [['ControlPoint', 'RunCondition1Id'], ['ControlPoint', 'RunCondition2Id'], ['ControlPoint', 'RunCondition3Id'],
        ['ControlPoint', 'RunCondition4Id'], ['ControlPoint', 'RunCondition5Id']],
    'LightPoint' => [['Shelf', 'LightPointId']],
    'ControlPoint' => [['Row', 'ControlPointId']],
    'TSensor' => [['Room', 'TSensorId']],
    'RVSensor' => [['Room', 'RVSensorId']],
];

/** A table name from the fixed map, quoted; anything else is a bug. */
function kelva_t(string $table): string
{
    if (!isset(KELVA_TABLES[$table])) {
        throw new LogicException("unknown table $table");
    }
    return '"' . $table . '"';
}

/** A column name of $table from the fixed map, quoted. */
function kelva_c(string $table, string $column): string
{
    if (!in_array($column, KELVA_TABLES[$table] ?? [], true)) {
        throw new LogicException("unknown column $table.$column");
    }
    return '"' . $column . '"';
}

/** Choices of a reference: Id => Name, the placeholder first. */
function kelva_ref_options(PDO $db, string $table): array
{
    $rows = kelva_query($db, 'SELECT "Id", "Name" FROM ' . kelva_t($table) . ' ORDER BY "Id" = 1 DESC, "Name", "Id"')->fetchAll();
    $options = [];
    foreach ($rows as $row) {
        $options[(int) $row['Id']] = (string) ($row['Name'] ?? ('#' . $row['Id']));
    }
    if (!isset($options[1])) {
        $options = [1 => 'Empty'] + $options;
    }
    return $options;
}

/**
 * Reads and validates the posted values of a definition's fields. $stored
 * is the record being saved: a select or ref that sends back its stored
 * value keeps it, offered or not. Returns [values, error sentence or null].
 */
function kelva_crud_values(PDO $db, array $def, array $post, ?array $stored = null): array
{
    $values = [];
    foreach ($def['fields'] as $column => $field) {
        kelva_c($def['table'], $column);
        $label = $field['label'];
        $raw = kelva_param($post, $column);
        $unchanged = $stored !== null && array_key_exists($column, $stored) && $raw !== null && $raw === (string) $stored[$column];
        if ($unchanged && ($field['type'] === 'select' || $field['type'] === 'ref')) {
            $values[$column] = $stored[$column];
            continue;
        }
        switch ($field['type']) {
            case 'text':
                $v = kelva_text($raw ?? '', $field['max']);
                if ($v === null) {
                    return [[], "$label must be at most {$field['max']} characters of plain text."];
                }
                if (($field['required'] ?? false) && $v === '') {
                    return [[], "$label must not be empty."];
                }
                break;
            case 'int':
                $v = kelva_int($raw, (int) $field['min'], (int) $field['max']);
                if ($v === null) {
                    return [[], "$label must be a whole number from {$field['min']} to {$field['max']}."];
                }
                break;
            case 'float':
                $v = kelva_float($raw, (float) $field['min'], (float) $field['max']);
                if ($v === null) {
                    return [[], "$label must be a number from " . kelva_num($field['min']) . ' to ' . kelva_num($field['max']) . '.'];
                }
                break;
            case 'flag':
                $v = $raw === '1' ? 1 : ($raw === '0' || $raw === null ? 0 : null);
                if ($v === null) {
                    return [[], "$label must be on or off."];
                }
                break;
            case 'ref':
                $v = kelva_int($raw, 1, 2147483647);
                $exists = $v !== null && kelva_query($db, 'SELECT 1 FROM ' . kelva_t($field['ref']) . ' WHERE "Id" = ?', [$v])->fetchColumn() !== false;
                if (!$exists && $v !== 1) {
                    return [[], "$label must be one of the listed choices."];
                }
                break;
            case 'select':
                $v = null;
                foreach (array_keys($field['options']) as $key) {
                    if ($raw !== null && (string) $key === $raw) {
                        $v = $key;
                    }
                }
                if ($v === null) {
                    return [[], "$label must be one of the listed choices."];
                }
                break;
            default:
                throw new LogicException('unknown field type ' . $field['type']);
        }
        $values[$column] = $v;
    }
    if (isset($def['validate'])) {
        $error = ($def['validate'])($values);
        if ($error !== null) {
            return [[], $error];
        }
    }
    return [$values, null];
}

/** The scope condition of a definition: [sql, params]. */
function kelva_crud_scope(array $def): array
{
    $sql = ($def['single'] ?? false) ? '"Id" = 1' : '"Id" != 1';
    $params = [];
    foreach ($def['scope'] ?? [] as $column => $value) {
        $sql .= ' AND ' . kelva_c($def['table'], $column) . ' = ?';
        $params[] = (int) $value;
    }
    return [$sql, $params];
}

/**
 * Handles a POST of the page (add, save, remove) and redirects; does
 * nothing for other requests. Errors are shown on the redirected page.
 */
function kelva_crud_handle(PDO $db, array $def): void
{
    if (($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'POST') {
        return;
    }
    $back = $def['query'] ?? [];
    $error = kelva_check_post();
    if ($error !== null) {
        kelva_refuse($error);
    }
    $action = kelva_param($_POST, 'action') ?? '';
    $id = ($def['single'] ?? false) ? 1 : kelva_int(kelva_param($_POST, 'id'), 2, 2147483647);
    try {
        $message = kelva_crud_apply($db, $def, $action, $id, $_POST);
        kelva_flash($message);
    } catch (InvalidArgumentException $e) {
        kelva_flash($e->getMessage(), 'error');
    }
    kelva_redirect(basename((string) $_SERVER['SCRIPT_NAME']), $back);
}

/**
 * Applies one change and returns the sentence that reports it; a refused
 * change throws InvalidArgumentException with the reason.
 */
function kelva_crud_apply(PDO $db, array $def, string $action, ?int $id, array $post): string
{
    $table = $def['table'];
    $noun = $def['noun'];
    [$scopeSql, $scopeParams] = kelva_crud_scope($def);
    if ($action === 'remove') {
        if (!($def['remove'] ?? false) || $id === null) {
            throw new InvalidArgumentException('This entry cannot be removed.');
        }
        return kelva_transaction($db, static function (PDO $db) use ($def, $table, $id, $noun, $scopeSql, $scopeParams): string {
            $name = kelva_query($db, 'SELECT "Name" FROM ' . kelva_t($table) . " WHERE \"Id\" = ? AND $scopeSql", array_merge([$id], $scopeParams))->fetchColumn();
            if ($name === false) {
                throw new InvalidArgumentException(ucfirst($noun) . ' not found.');
            }
            foreach (KELVA_REFERENCES[$table] ?? [] as [$refTable, $refColumn]) {
                kelva_query($db, 'UPDATE ' . kelva_t($refTable) . ' SET ' . kelva_c($refTable, $refColumn) . ' = 1 WHERE '
                    . kelva_c($refTable, $refColumn) . ' = ?', [$id]);
            }
            if (isset($def['on_delete'])) {
                ($def['on_delete'])($db, $id);
            }
            kelva_query($db, 'DELETE FROM ' . kelva_t($table) . ' WHERE "Id" = ?', [$id]);
            return ucfirst($noun) . ' "' . $name . '" removed.';
        });
    }
    if ($action !== 'add' && $action !== 'save') {
        throw new InvalidArgumentException('Unknown action.');
    }
    if ($action === 'save' && $id === null) {
        throw new InvalidArgumentException(ucfirst($noun) . ' not found.');
    }
    if ($action === 'add' && !($def['add'] ?? false)) {
        throw new InvalidArgumentException('No new entries can be added here.');
    }
    $stored = null;
    if ($action === 'save') {
        $stored = kelva_query($db, 'SELECT * FROM ' . kelva_t($table) . " WHERE \"Id\" = ? AND $scopeSql", array_merge([$id], $scopeParams))->fetch();
        if ($stored === false) {
            throw new InvalidArgumentException(ucfirst($noun) . ' not found.');
        }
    }
    [$values, $error] = kelva_crud_values($db, $def, $post, $stored);
    if ($error !== null) {
        throw new InvalidArgumentException($error);
    }
    return kelva_transaction($db, static function (PDO $db) use ($def, $table, $action, $id, $values, $noun, $scopeSql, $scopeParams): string {
        $unique = $def['unique'] ?? null;
        if ($unique !== null) {
            $clash = kelva_query($db, 'SELECT 1 FROM ' . kelva_t($table) . ' WHERE ' . kelva_c($table, $unique) . ' = ? AND "Id" != ?',
                [$values[$unique], $id ?? 0])->fetchColumn();
            if ($clash !== false) {
                throw new InvalidArgumentException('A ' . $noun . ' named "' . $values[$unique] . '" already exists.');
            }
        }
        $label = isset($values['Name']) ? ' "' . $values['Name'] . '"' : '';
        if ($action === 'add') {
            $limit = $def['limit'] ?? null;
            if ($limit !== null) {
                $count = (int) kelva_query($db, 'SELECT COUNT(*) FROM ' . kelva_t($table) . " WHERE $scopeSql", $scopeParams)->fetchColumn();
                if ($count >= $limit) {
                    throw new InvalidArgumentException("At most $limit entries can be kept here.");
                }
            }
            $all = $values + ($def['scope'] ?? []) + ($def['insert_defaults'] ?? []);
            $cols = implode(', ', array_map(static fn ($c) => kelva_c($table, $c), array_keys($all)));
            $marks = implode(', ', array_fill(0, count($all), '?'));
            kelva_query($db, 'INSERT INTO ' . kelva_t($table) . " ($cols) VALUES ($marks)", array_values($all));
            $newId = (int) $db->lastInsertId();
            if (isset($def['on_insert'])) {
                ($def['on_insert'])($db, $newId, $values);
            }
            return ucfirst($noun) . $label . ' added.';
        }
        $sets = implode(', ', array_map(static fn ($c) => kelva_c($table, $c) . ' = ?', array_keys($values)));
        $st = kelva_query($db, 'UPDATE ' . kelva_t($table) . " SET $sets WHERE \"Id\" = ? AND $scopeSql",
            array_merge(array_values($values), [$id], $scopeParams));
        if ($st->rowCount() === 0) {
            throw new InvalidArgumentException(ucfirst($noun) . ' not found.');
        }
        return ucfirst($noun) . $label . ' saved.';
    });
}

/** The rows a definition lists, in its order. */
function kelva_crud_rows(PDO $db, array $def): array
{
    [$scopeSql, $scopeParams] = kelva_crud_scope($def);
    $order = kelva_c($def['table'], $def['order'] ?? 'Id');
    return kelva_query($db, 'SELECT * FROM ' . kelva_t($def['table']) . " WHERE $scopeSql ORDER BY $order, \"Id\"", $scopeParams)->fetchAll();
}

/** The form fields of one record. */
function kelva_crud_fields(PDO $db, array $def, array $row, string $prefix): string
{
    static $refCache = [];
    $html = '<div class="form-grid">';
    foreach ($def['fields'] as $column => $field) {
        $value = $row[$column] ?? ($field['default'] ?? null);
        if ($value === null && ($field['type'] === 'int' || $field['type'] === 'float')) {
            $value = max($field['min'], min(0, $field['max']));
        }
        if (isset($field['group'])) {
            $html .= '<h3 class="form-group-title">' . h($field['group']) . '</h3>';
        }
        $html .= match ($field['type']) {
            'text' => kelva_input_text($column, $value === null ? '' : (string) $value, $field['label'], $field['max'], $prefix, $field['required'] ?? false),
            'int' => kelva_input_number($column, $value, $field['label'], $field['min'], $field['max'], '1', $prefix),
            'float' => kelva_input_number($column, $value, $field['label'], $field['min'], $field['max'], $field['step'] ?? 'any', $prefix),
            'flag' => kelva_checkbox($column, (int) $value === 1, $field['label'], $prefix),
            'ref' => kelva_select($column, $value === null ? 1 : (int) $value, $field['label'], $refCache[$field['ref']] ??= kelva_ref_options($db, $field['ref']), $prefix,
                static fn (string $v): string => "#$v, which no longer exists"),
            'select' => kelva_select($column, $value, $field['label'], $field['options'], $prefix),
        };
    }
    return $html . '</div>';
}

/** Prints the list of records with their edit forms and the add form. */
function kelva_crud_render(PDO $db, array $def): void
{
    $page = basename((string) ($_SERVER['SCRIPT_NAME'] ?? ''));
    $action = $page . (($def['query'] ?? []) ? '?' . http_build_query($def['query']) : '');
    $rows = kelva_crud_rows($db, $def);
    $noun = $def['noun'];
    $listId = ($def['prefix'] ?? '') . 'records';
    if (count($rows) > 4) {
        echo '<div class="toolbar" x-data="filterList" data-target="#' . h($listId) . '"><input class="input" type="search" placeholder="Filter by name" aria-label="Filter" x-model="query" x-on:input="apply"></div>';
    }
    echo '<div id="', h($listId), '" class="records">';
    if ($rows === []) {
        echo '<p class="empty">No ', h($def['plural'] ?? ($noun . 's')), ' yet.</p>';
    }
    foreach ($rows as $row) {
        $id = (int) $row['Id'];
        $title = $def['record_title'] ?? (isset($row['Name']) ? (string) $row['Name'] : ucfirst($noun) . ' ' . $id);
        echo '<section class="card record" data-filter-text="', h($title), '">';
        echo '<div class="card-head"><h2 class="card-title">', h($title), '</h2>';
        if (isset($def['links'])) {
            echo '<div class="card-links">', ($def['links'])($row), '</div>';
        }
        echo '</div>';
        echo kelva_form_open($action, ['id' => $id] + ($def['hidden'] ?? []));
        echo kelva_crud_fields($db, $def, $row, ($def['prefix'] ?? '') . 'r' . $id . '-');
        echo '<div class="form-actions">', kelva_button('action', 'save', 'Save');
        if ($def['remove'] ?? false) {
            echo kelva_button('action', 'remove', 'Remove', 'danger', 'Remove ' . $noun . ' "' . $title . '"?');
        }
        echo '</div></form>';
        if (isset($def['extra'])) {
            echo ($def['extra'])($row);
        }
        echo '</section>';
    }
    echo '</div>';
    $canAdd = ($def['add'] ?? false) && (!isset($def['limit']) || count($rows) < $def['limit']);
    if ($canAdd) {
        echo '<section class="card record-new"><div class="card-head"><h2 class="card-title">', kelva_icon('plus'), ' Add ', h($noun), '</h2></div>';
        echo kelva_form_open($action, $def['hidden'] ?? []);
        echo kelva_crud_fields($db, $def, [], ($def['prefix'] ?? '') . 'new-');
        echo '<div class="form-actions">', kelva_button('action', 'add', 'Add'), '</div></form></section>';
    }
}

/** The whole body of a simple configuration page. */
function kelva_crud_page(array $def, string $title, string $subtitle): void
{
    $db = kelva_test_db();
    kelva_crud_handle($db, $def);
    kelva_page_start($title, ['subtitle' => $subtitle, 'crumbs' => $def['crumbs'] ?? []]);
    kelva_crud_render($db, $def);
    kelva_page_end();
}
