<?php
// Everything the event log page needs: opening log.db read-only, reading
// and validating the filters, building the bound query, wording each row,
// the result badges, the 24-hour summary, the CSV export, the retention
// setting and the batched deletion.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);

require_once __DIR__ . '/ui.php';

const AUDIT_CATEGORIES = ['valve', 'postlaf', 'fastdrain', 'queue', 'block', 'manual', 'light', 'pressure', 'output', 'bus', 'config', 'system'];
const AUDIT_RANGES = ['1h' => ['Last hour', 3600], '24h' => ['Last 24 hours', 86400], '7d' => ['Last 7 days', 604800],
    '30d' => ['Last 30 days', 2592000], 'all' => ['Everything', null]];
const AUDIT_DEFAULT_RANGE = '24h';
const AUDIT_SEVERITIES = ['debug', 'info', 'notice', 'warning', 'error', 'critical'];
const AUDIT_PAGE_ROWS = 100;
const AUDIT_SEARCH_MAX = 64;
const AUDIT_EXPORT_MAX = 50000;
const AUDIT_RETENTION_KEY = 'audit.retention_days';
const AUDIT_RETENTION_DEFAULT = 14;
const AUDIT_RETENTION_MIN = 10;
const AUDIT_RETENTION_MAX = 30;
const AUDIT_DELETE_BATCH = 2000;
const AUDIT_DELETE_PAUSE_MS = 50;
const AUDIT_DELETE_BUDGET_MS = 8000;
const AUDIT_COMMANDS = ['VALVE_OPEN_CMD', 'VALVE_CLOSE_CMD', 'MANUAL_ON', 'MANUAL_OFF', 'MANUAL_AUTO_OFF', 'LIGHT_ON', 'LIGHT_OFF'];
// How far past a command the rows of its own cycle may lie: one flush
// writes at most the ring's 2048 rows.
const AUDIT_SAME_FLUSH_ROWS = 2048;

const AUDIT_REASONS = [
    'SCHEDULE' => 'on schedule', 'POST_LAF' => 'for the post-LAF immersion', 'POST_LAF_END' => 'post-LAF immersion over',
    'FAST_DRAIN' => 'for fast drainage', 'FAST_DRAIN_END' => 'fast drainage over', 'QUEUE_RELEASE' => 'released from the queue',
    'DURATION_END' => 'duration reached', 'BLOCK_END' => 'block ended', 'CP_FINISHED' => 'culture finished',
    'DEACTIVATED' => 'control point deactivated', 'LAST_BLOCK_DONE' => 'last block done', 'PERIOD_DONE' => 'run period over',
    'ACTIVATED' => 'control point activated', 'VALVES_BUSY' => 'too many valves open', 'SLOT_FREE' => 'a valve slot became free',
    'USER' => 'by the user', 'TIMEOUT' => 'timed out', 'CONFIG' => 'configuration changed', 'RETAIN' => 'restored from retain memory',
    'DELETED' => 'control point deleted', 'MANUAL_OVERRIDE' => 'a manual command holds the output',
    'SHARED_OUTPUT' => 'the output is driven for another owner', 'NO_OUTPUT' => 'the output was not found on the bus',
    'START' => 'first write after start', 'WRITTEN' => 'written', 'ALREADY' => 'already in that state',
    'KBUS_ERROR' => 'terminal bus error', 'LOG_DB_UNAVAILABLE' => 'log.db unavailable', 'DB_UNAVAILABLE' => 'test.db unavailable',
    'QUERY_FAILED' => 'a query failed', 'READ_OK' => 'read again', 'RING_FULL' => 'event queue full',
    'RETENTION' => 'retention period', 'FORWARD' => 'set forward', 'BACK' => 'set back', 'WINDOW_END' => 'light window ended',
    'INACTIVE' => 'light point inactive', 'HOLD' => 'no valve open, value held', 'BLOCK' => 'block pressure',
    'BUS_ERROR' => 'bus error', 'BUS_OK' => 'bus working',
];

// ---- filters ------------------------------------------------------------

/**
 * Reads the filters of the page address. Invalid values are left out and
 * each gives one sentence in the error list.
 *
 * @return array{0: array{range:string, cats:list<string>, sev:?int, q:string, subject:?array{0:string,1:int}, before:?int, after:?int}, 1: list<string>}
 */
function audit_parse_filters(array $get): array
{
    $errors = [];
    $f = ['range' => AUDIT_DEFAULT_RANGE, 'cats' => [], 'sev' => null, 'q' => '', 'subject' => null, 'before' => null, 'after' => null];

    $range = $get['range'] ?? null;
    if ($range !== null) {
        if (is_string($range) && isset(AUDIT_RANGES[$range])) {
            $f['range'] = $range;
        } else {
            $errors[] = 'The time range is not one of the listed choices; the last 24 hours are shown.';
        }
    }

    $cats = $get['cat'] ?? [];
    if (is_string($cats)) {
        $cats = $cats === '' ? [] : [$cats];
    }
    if (!is_array($cats)) {
        $cats = [];
    }
    foreach ($cats as $cat) {
        if (is_string($cat) && in_array($cat, AUDIT_CATEGORIES, true)) {
            if (!in_array($cat, $f['cats'], true)) {
                $f['cats'][] = $cat;
            }
        } else {
            $errors[] = 'An unknown category was left out of the filter.';
        }
    }

    $sev = $get['sev'] ?? null;
    if ($sev !== null && $sev !== '') {
        $f['sev'] = kelva_int(is_string($sev) ? $sev : null, 0, 5);
        if ($f['sev'] === null) {
            $errors[] = 'The minimum severity must be a number from 0 to 5.';
        }
    }

    $q = $get['q'] ?? null;
    if ($q !== null && $q !== '') {
        $text = is_string($q) ? kelva_text($q, AUDIT_SEARCH_MAX) : null;
        if ($text === null) {
            $errors[] = 'The search text must be at most ' . AUDIT_SEARCH_MAX . ' characters of plain text.';
        } else {
            $f['q'] = $text;
        }
    }

    $subject = $get['subject'] ?? null;
    if ($subject !== null && $subject !== '') {
        if (is_string($subject) && preg_match('/^(cp|lp|do|pc):([0-9]{1,6})$/D', $subject, $m) === 1) {
            $f['subject'] = [$m[1], (int) $m[2]];
        } else {
            $errors[] = 'The subject must be cp, lp, do or pc, a colon and a number of at most six digits.';
        }
    }

    foreach (['before', 'after'] as $key) {
        $v = $get[$key] ?? null;
        if ($v !== null && $v !== '') {
            $f[$key] = kelva_int(is_string($v) ? $v : null, 1, PHP_INT_MAX);
            if ($f[$key] === null) {
                $errors[] = 'The page position is not valid; the newest events are shown.';
            }
        }
    }
    if ($f['before'] !== null && $f['after'] !== null) {
        $f['after'] = null;
    }
    return [$f, $errors];
}

/** The filters as page-address parameters (paging left out). */
function audit_filter_query(array $f): array
{
    $query = ['range' => $f['range']];
    if ($f['cats']) {
        $query['cat'] = $f['cats'];
    }
    if ($f['sev'] !== null) {
        $query['sev'] = $f['sev'];
    }
    if ($f['q'] !== '') {
        $query['q'] = $f['q'];
    }
    if ($f['subject'] !== null) {
        $query['subject'] = $f['subject'][0] . ':' . $f['subject'][1];
    }
    return $query;
}

/** Escapes LIKE's wildcards and its escape character itself. */
function audit_like(string $text): string
{
    return '%' . str_replace(['\\', '%', '_'], ['\\\\', '\\%', '\\_'], $text) . '%';
}

/**
 * The WHERE condition of the filters (paging left out) with its values.
 *
 * @return array{0:string, 1:list<int|string>}
 */
function audit_where(array $f, int $now): array
{
    $where = [];
    $params = [];
    $seconds = AUDIT_RANGES[$f['range']][1] ?? null;
    if ($seconds !== null) {
        $where[] = 'Utc >= ?';
        $params[] = $now - $seconds;
    }
    if ($f['cats']) {
        $where[] = 'Category IN (' . implode(', ', array_fill(0, count($f['cats']), '?')) . ')';
        array_push($params, ...$f['cats']);
    }
    if ($f['sev'] !== null) {
        $where[] = 'Severity >= ?';
        $params[] = $f['sev'];
    }
    if ($f['q'] !== '') {
        $cols = ['Code', 'SubjectName', 'Reason', 'Output', 'Details'];
        $where[] = '(' . implode(' OR ', array_map(static fn ($c) => "$c LIKE ? ESCAPE '\\'", $cols)) . ')';
        $like = audit_like($f['q']);
        foreach ($cols as $unused) {
            $params[] = $like;
        }
    }
    if ($f['subject'] !== null) {
        $where[] = 'SubjectType = ? AND SubjectId = ?';
        $params[] = $f['subject'][0];
        $params[] = $f['subject'][1];
    }
    return [$where ? implode(' AND ', $where) : '1', $params];
}

// ---- reading -----------------------------------------------------------

/**
 * Opens log.db read-only for the page, each statement tried once with the
 * busy timeout. Returns [PDO|null, sentence|null]: without the file or the
 * table the sentence explains why the log is empty.
 */
function audit_open(string $path, int $busyMs = KELVA_LOG_BUSY_MS): array
{
    if (!is_file($path)) {
        return [null, 'There is no event log yet: log.db does not exist on this controller. The control runtime creates it when it first writes its logs.'];
    }
    $db = kelva_open_sqlite($path, true, $busyMs, 1);
    $has = kelva_query($db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'AuditEvent'")->fetchColumn();
    if ($has === false) {
        return [null, 'The event log is empty: the control runtime has not yet created its event table in log.db.'];
    }
    return [$db, null];
}

/**
 * One page of rows, newest first, paged by Id.
 *
 * @return array{rows:list<array>, older:?int, newer:?int}
 */
function audit_page(PDO $db, array $f, int $now, int $size = AUDIT_PAGE_ROWS): array
{
    [$where, $params] = audit_where($f, $now);
    if ($f['after'] !== null) {
        $rows = kelva_query($db, "SELECT * FROM AuditEvent WHERE $where AND Id > ? ORDER BY Id ASC LIMIT ?",
            array_merge($params, [$f['after'], $size]))->fetchAll();
        $rows = array_reverse($rows);
    } elseif ($f['before'] !== null) {
        $rows = kelva_query($db, "SELECT * FROM AuditEvent WHERE $where AND Id < ? ORDER BY Id DESC LIMIT ?",
            array_merge($params, [$f['before'], $size]))->fetchAll();
    } else {
        $rows = kelva_query($db, "SELECT * FROM AuditEvent WHERE $where ORDER BY Id DESC LIMIT ?",
            array_merge($params, [$size]))->fetchAll();
    }
    $older = $newer = null;
    if ($rows) {
        $first = (int) $rows[0]['Id'];
        $last = (int) $rows[count($rows) - 1]['Id'];
        if (kelva_query($db, "SELECT 1 FROM AuditEvent WHERE $where AND Id < ? LIMIT 1", array_merge($params, [$last]))->fetchColumn() !== false) {
            $older = $last;
        }
        if (kelva_query($db, "SELECT 1 FROM AuditEvent WHERE $where AND Id > ? LIMIT 1", array_merge($params, [$first]))->fetchColumn() !== false) {
            $newer = $first;
        }
    }
    return ['rows' => $rows, 'older' => $older, 'newer' => $newer];
}

/** The JSON details of a row as an array; broken JSON counts as none. */
function audit_details(array $row): array
{
    $text = $row['Details'] ?? null;
    if (!is_string($text) || $text === '') {
        return [];
    }
    $d = json_decode($text, true, 8);
    return is_array($d) ? $d : [];
}

// ---- wording ------------------------------------------------------------

function audit_reason_words(?string $reason): string
{
    if ($reason === null || $reason === '') {
        return '';
    }
    if (preg_match('/^WINDOW_([0-9]+)$/D', $reason, $m) === 1) {
        return 'light window ' . $m[1];
    }
    return AUDIT_REASONS[$reason] ?? $reason;
}

function audit_scalar(array $d, string $key, string $fallback = '?'): string
{
    $v = $d[$key] ?? null;
    if (is_bool($v)) {
        return $v ? 'yes' : 'no';
    }
    return is_int($v) || is_float($v) || is_string($v) ? (string) $v : $fallback;
}

/** The subject of a row as words. */
function audit_subject(array $row): string
{
    $name = $row['SubjectName'] ?? null;
    $id = $row['SubjectId'] ?? null;
    $type = (string) ($row['SubjectType'] ?? 'sys');
    $noun = ['cp' => 'control point', 'lp' => 'light point', 'do' => 'output', 'pc' => 'pressure controller'][$type] ?? 'controller';
    if (is_string($name) && $name !== '') {
        return $noun . ' ' . $name;
    }
    if ($id !== null) {
        return $noun . ' #' . $id;
    }
    return $type === 'do' && !empty($row['Output']) ? 'output ' . $row['Output'] : $noun;
}

/** One plain sentence for a row, built from its code and details. */
function audit_sentence(array $row): string
{
    $d = audit_details($row);
    $code = (string) ($row['Code'] ?? '');
    $name = is_string($row['SubjectName'] ?? null) && $row['SubjectName'] !== '' ? $row['SubjectName'] : audit_subject($row);
    $valve = audit_scalar($d, 'valve', '');
    $valve = in_array($valve, ['immersion', 'ventilation'], true) ? $valve : 'valve';
    $block = $row['Block'] ?? null;
    $inBlock = $block !== null ? ' in block ' . $block : '';
    $reason = audit_reason_words(is_string($row['Reason'] ?? null) ? $row['Reason'] : null);
    $why = $reason !== '' ? ' (' . $reason . ')' : '';
    $output = is_string($row['Output'] ?? null) && $row['Output'] !== '' ? $row['Output'] : '?';
    $value = $row['Value'] ?? null;
    $valveOf = ($valve === 'valve' ? 'A valve' : 'The ' . $valve . ' valve') . ' of ' . $name;

    $s = match ($code) {
        'RUNTIME_START' => 'The control runtime started (version ' . audit_scalar($d, 'version') . ', process ' . audit_scalar($d, 'pid') . ').',
        'SCAN_RESULT' => 'The terminal bus scan found ' . audit_scalar($d, 'digital_out', '0') . ' digital outputs, '
            . audit_scalar($d, 'analog_out', '0') . ' analog outputs and ' . audit_scalar($d, 'analog_in', '0') . ' analog inputs.',
        'SCAN_FAILED' => 'The terminal bus scan failed (exit code ' . audit_scalar($d, 'exit') . ').',
        'RUNTIME_EXIT' => 'The control runtime stopped (exit code ' . audit_scalar($d, 'exit') . ').',
        'SUNDAY_REBOOT' => 'The controller restarts for its weekly reboot.',
        'CLOCK_STEPPED' => 'The wall clock was set ' . (($row['Reason'] ?? '') === 'BACK' ? 'back' : 'forward') . ' by '
            . ltrim(audit_scalar($d, 'step_s'), '-') . ' s.',
        'LOG_WRITE_RECOVERED' => 'The logs could be written again after ' . audit_scalar($d, 'down_s') . ' s; '
            . audit_scalar($d, 'rows') . ' rows were written.',
        'AUDIT_DROPPED' => audit_scalar($d, 'dropped') . ' events were dropped because the event queue was full.',
        'AUDIT_PRUNED' => audit_scalar($d, 'rows') . ' events older than the retention period were deleted.',
        'AUDIT_SETTINGS_CHANGED' => 'The runtime settings changed' . audit_pairs($d) . '.',
        'CONFIG_READ_FAILED' => 'The configuration could not be read from test.db' . $why . '.',
        'CONFIG_READ_RECOVERED' => 'The configuration is read from test.db again.',
        'GLOBAL_PARAMETERS_CHANGED' => 'The global parameters changed' . audit_pairs($d) . '.',
        'TESTDB_WRITE_PENDING' => audit_scalar($d, 'count') . ' writes to test.db wait to be tried again.',
        'TESTDB_WRITES_DONE' => 'All waiting writes to test.db are done.',
        'CP_STATE_RESTORED' => 'Control point ' . $name . ' continues' . $inBlock . ' from its saved state.',
        'CP_ADDED' => 'Control point ' . $name . ' was added.',
        'CP_DELETED' => 'Control point ' . $name . ' was deleted.',
        'CP_ACTIVATED' => 'Control point ' . $name . ' was activated.',
        'CP_DEACTIVATED' => 'Control point ' . $name . ' was deactivated.',
        'VALVE_ORPHANED' => $valveOf . ' was still open when the control point was deleted.',
        'CP_CONFIG_CHANGED' => 'The configuration of the ' . $valve . ' of ' . $name . ' changed.',
        'MANUAL_ON' => 'Manual ' . $valve . ' of ' . $name . ' was switched on.',
        'MANUAL_OFF' => 'Manual ' . $valve . ' of ' . $name . ' was switched off.',
        'MANUAL_AUTO_OFF' => 'Manual ' . $valve . ' of ' . $name . ' was switched off after ' . audit_scalar($d, 'after_s') . ' s.',
        'VALVE_OPEN_CMD' => $valveOf . ' opens' . $inBlock . $why . '.',
        'VALVE_CLOSE_CMD' => $valveOf . ' closes' . $inBlock . $why . '.',
        'POSTLAF_START' => 'The post-LAF immersion of ' . $name . ' began' . $inBlock . '.',
        'POSTLAF_END' => 'The post-LAF immersion of ' . $name . ' ended.',
        'FASTDRAIN_START' => 'The fast drainage of ' . $name . ' began' . $inBlock . '.',
        'FASTDRAIN_END' => 'The fast drainage of ' . $name . ' ended.',
        'QUEUE_WAIT' => $valveOf . ' waits in the queue at position ' . audit_scalar($d, 'position') . ' ('
            . audit_scalar($d, 'open') . ' of ' . audit_scalar($d, 'limit') . ' valves open).',
        'QUEUE_RELEASE' => $valveOf . ' leaves the queue to open.',
        'QUEUE_LEFT' => $valveOf . ' leaves the queue without opening.',
        'BLOCK_START' => 'Control point ' . $name . ' starts block ' . ($block ?? '?') . '.',
        'BLOCK_END' => 'Control point ' . $name . ' ends block ' . ($block ?? '?') . '.',
        'CP_FINISHED' => 'Control point ' . $name . ' finished its last block and switched itself off.',
        'LIGHT_ON' => 'Light point ' . $name . ' switched on' . $why . '.',
        'LIGHT_OFF' => 'Light point ' . $name . ' switched off' . $why . '.',
        'PRESSURE_SETPOINT' => 'The pressure setpoint is now ' . ($value !== null ? kelva_num((float) $value) : '?') . ' bar' . $why . '.',
        'OUTPUT_APPLIED' => !empty($d['unchanged'])
            ? 'Output ' . $output . ' already had the commanded state' . audit_owner($d) . '.'
            : 'Output ' . $output . ' was switched ' . ((float) $value >= 0.5 ? 'on' : 'off') . audit_owner($d) . '.',
        'OUTPUT_NOT_APPLIED' => 'Output ' . $output . ' did not take the command' . audit_owner($d) . $why . '.',
        'OUTPUT_WRITE_RETRIED' => 'Writing the outputs needed several attempts' . audit_pairs($d) . '.',
        'KBUS_STATUS_CHANGED' => 'The terminal bus status changed' . audit_pairs($d) . $why . '.',
        'KBUS_STATUS_UNAVAILABLE' => 'The terminal bus status could not be read' . audit_pairs($d) . '.',
        'KBUS_STATUS_SLOW' => 'Reading the terminal bus status took too long' . audit_pairs($d) . '.',
        default => 'Event ' . $code . ($name !== 'controller' ? ' for ' . $name : '') . $why . '.',
    };
    return $s;
}

function audit_owner(array $d): string
{
    $owner = audit_scalar($d, 'owner', '');
    return $owner === '' ? '' : ($owner === 'none' ? ', owned by nothing' : ' for ' . $owner);
}

/** Scalar detail members as " (a 1, b 2)", for events without set words. */
function audit_pairs(array $d): string
{
    $parts = [];
    foreach ($d as $k => $v) {
        if (is_scalar($v)) {
            $parts[] = str_replace('_', ' ', (string) $k) . ' ' . (is_bool($v) ? ($v ? 'yes' : 'no') : (string) $v);
        }
    }
    return $parts ? ' (' . implode(', ', $parts) . ')' : '';
}

/**
 * The result badge of a valve, manual or light command: [kind, text], or
 * null for other rows. A refusal of the same run, tick and output outranks
 * a write.
 */
function audit_badge(PDO $db, array $row): ?array
{
    if (!in_array($row['Code'] ?? '', AUDIT_COMMANDS, true)) {
        return null;
    }
    $output = $row['Output'] ?? null;
    if (!is_string($output) || $output === '') {
        return ['none', 'no write'];
    }
    $id = (int) $row['Id'];
    $outcomes = kelva_query($db,
        "SELECT Code, Reason, Details FROM AuditEvent WHERE Id > ? AND Id <= ? AND RunId = ? AND Tick = ? AND Output = ?
         AND Code IN ('OUTPUT_APPLIED', 'OUTPUT_NOT_APPLIED') ORDER BY Id",
        [$id, $id + AUDIT_SAME_FLUSH_ROWS, (int) $row['RunId'], (int) $row['Tick'], $output])->fetchAll();
    $applied = null;
    foreach ($outcomes as $o) {
        if ($o['Code'] === 'OUTPUT_NOT_APPLIED') {
            $words = audit_reason_words(is_string($o['Reason']) ? $o['Reason'] : null);
            return ['bad', 'not applied' . ($words !== '' ? ': ' . $words : '')];
        }
        $applied ??= $o;
    }
    if ($applied !== null) {
        $d = audit_details($applied);
        if (!empty($d['unchanged'])) {
            return ['ok', 'applied (unchanged)'];
        }
        $ms = $d['ms'] ?? null;
        return ['ok', 'applied' . (is_int($ms) || is_float($ms) ? ' in ' . (int) $ms . ' ms' : '')];
    }
    $later = kelva_query($db, 'SELECT 1 FROM AuditEvent WHERE Id > ? AND (RunId != ? OR Tick > ?) LIMIT 1',
        [$id, (int) $row['RunId'], (int) $row['Tick']])->fetchColumn();
    return $later === false ? ['wait', 'pending'] : ['none', 'no change'];
}

// ---- time ------------------------------------------------------------

/** The controller's current offset from UTC as "+HHMM", from date +%z. */
function audit_offset(): string
{
    static $offset = null;
    if ($offset === null) {
        $out = @shell_exec('date +%z 2>/dev/null');
        $out = is_string($out) ? trim($out) : '';
        $offset = preg_match('/^[+-][0-9]{4}$/D', $out) === 1 ? $out : '+0000';
    }
    return $offset;
}

function audit_offset_seconds(string $offset): int
{
    $sign = $offset[0] === '-' ? -1 : 1;
    return $sign * ((int) substr($offset, 1, 2) * 3600 + (int) substr($offset, 3, 2) * 60);
}

/** "UTC+01:00" for "+0100". */
function audit_offset_label(string $offset): string
{
    return 'UTC' . substr($offset, 0, 3) . ':' . substr($offset, 3, 2);
}

/** A row's time in the controller's time, without the label. */
function audit_local_time(int $utc, int $ms, string $offset): string
{
    return gmdate('Y-m-d H:i:s', $utc + audit_offset_seconds($offset)) . sprintf('.%03d', max(0, min(999, $ms)));
}

// ---- summary ---------------------------------------------------------

/** Figures of the last 24 hours, whatever the filter. */
function audit_summary(PDO $db, int $now): array
{
    $since = $now - 86400;
    $counts = kelva_query($db,
        "SELECT COUNT(*) AS events,
                COALESCE(SUM(Severity >= 3), 0) AS problems,
                COALESCE(SUM(Code = 'RUNTIME_START'), 0) AS starts,
                COALESCE(SUM(Code = 'OUTPUT_NOT_APPLIED'), 0) AS not_applied
         FROM AuditEvent WHERE Utc >= ?", [$since])->fetch();
    $start = kelva_query($db, "SELECT * FROM AuditEvent WHERE Code = 'RUNTIME_START' ORDER BY Id DESC LIMIT 1")->fetch();
    $problem = kelva_query($db, 'SELECT * FROM AuditEvent WHERE Severity >= 3 ORDER BY Id DESC LIMIT 1')->fetch();
    $oldest = kelva_query($db, 'SELECT MIN(Utc) FROM AuditEvent')->fetchColumn();
    return [
        'events' => (int) $counts['events'],
        'problems' => (int) $counts['problems'],
        'starts' => (int) $counts['starts'],
        'not_applied' => (int) $counts['not_applied'],
        'last_start' => $start ?: null,
        'last_version' => $start ? audit_scalar(audit_details($start), 'version', '') : '',
        'last_problem' => $problem ?: null,
        'oldest' => $oldest === null || $oldest === false ? null : (int) $oldest,
    ];
}

// ---- export ------------------------------------------------------------

/** A CSV cell: text that a spreadsheet would run as a formula is prefixed. */
function audit_csv_cell(mixed $value): string
{
    if ($value === null) {
        return '';
    }
    if (is_int($value) || is_float($value)) {
        return (string) $value;
    }
    $text = (string) $value;
    if ($text !== '' && strpbrk($text[0], "=+-@\t\r") !== false) {
        $text = "'" . $text;
    }
    if (strpbrk($text, "\",\r\n") !== false) {
        $text = '"' . str_replace('"', '""', $text) . '"';
    }
    return $text;
}

function audit_csv_line(array $cells): string
{
    return implode(',', array_map('audit_csv_cell', $cells)) . "\r\n";
}

/** File name of an export made at $now in the controller's time. */
function audit_export_name(int $now, string $offset): string
{
    return 'event-log-' . gmdate('Ymd-Hi', $now + audit_offset_seconds($offset)) . '.csv';
}

/**
 * Writes the filtered rows, oldest first, at most AUDIT_EXPORT_MAX of the
 * newest ones, to $out as CSV. Returns the number of rows written.
 *
 * @param resource $out
 */
function audit_export(PDO $db, array $f, int $now, string $offset, $out, int $max = AUDIT_EXPORT_MAX): int
{
    [$where, $params] = audit_where($f, $now);
    // The query runs before the first byte, so that a busy log.db can still
    // be answered with an error page.
    $st = kelva_query($db, "SELECT * FROM (SELECT * FROM AuditEvent WHERE $where ORDER BY Id DESC LIMIT ?) ORDER BY Id ASC",
        array_merge($params, [$max]));
    fwrite($out, audit_csv_line(['Id', 'Controller time (' . audit_offset_label($offset) . ')', 'UTC', 'Severity', 'Category', 'Code',
        'Event', 'Subject', 'Block', 'Output', 'Value', 'Reason', 'Details', 'Run', 'Tick']));
    $n = 0;
    while (($row = $st->fetch()) !== false) {
        $utc = (int) $row['Utc'];
        $ms = (int) $row['Ms'];
        fwrite($out, audit_csv_line([
            (int) $row['Id'], audit_local_time($utc, $ms, $offset), gmdate('Y-m-d H:i:s', $utc) . sprintf('.%03d', $ms),
            (int) $row['Severity'], $row['Category'], $row['Code'], audit_sentence($row), audit_subject($row),
            $row['Block'], $row['Output'], $row['Value'], $row['Reason'], $row['Details'], (int) $row['RunId'], (int) $row['Tick'],
        ]));
        $n++;
    }
    return $n;
}

// ---- retention ---------------------------------------------------------

function audit_ensure_settings(PDO $test): void
{
    kelva_query($test, 'CREATE TABLE IF NOT EXISTS RuntimeSetting (Key TEXT PRIMARY KEY NOT NULL, Value TEXT)');
}

/** The stored retention in days, or the default when missing or invalid. */
function audit_retention(PDO $test): int
{
    $has = kelva_query($test, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'RuntimeSetting'")->fetchColumn();
    if ($has === false) {
        return AUDIT_RETENTION_DEFAULT;
    }
    $v = kelva_query($test, 'SELECT Value FROM RuntimeSetting WHERE Key = ?', [AUDIT_RETENTION_KEY])->fetchColumn();
    $days = kelva_int(is_scalar($v) ? (string) $v : null, AUDIT_RETENTION_MIN, AUDIT_RETENTION_MAX);
    return $days ?? AUDIT_RETENTION_DEFAULT;
}

/** Stores a new retention. Returns an error sentence; the stored value then stays. */
function audit_set_retention(PDO $test, ?string $raw): ?string
{
    $days = kelva_int($raw, AUDIT_RETENTION_MIN, AUDIT_RETENTION_MAX);
    if ($days === null) {
        return 'The retention must be a whole number of days from ' . AUDIT_RETENTION_MIN . ' to ' . AUDIT_RETENTION_MAX . '; the setting was not changed.';
    }
    audit_ensure_settings($test);
    kelva_query($test, 'INSERT INTO RuntimeSetting (Key, Value) VALUES (?, ?) ON CONFLICT(Key) DO UPDATE SET Value = excluded.Value',
        [AUDIT_RETENTION_KEY, (string) $days]);
    return null;
}

// ---- deletion ----------------------------------------------------------

/**
 * Deletes events on a read-write connection of its own, in batches with a
 * pause between them, until nothing matches or the time budget is used.
 * $mode: "filter" (the rows the filters match), "older" (older than $days
 * days) or "all". Each batch is tried once: when log.db stays busy past its
 * busy timeout the deletion stops there, and what it deleted so far is
 * reported as partial ("busy"; none when the first batch found it busy).
 * $pause waits between batches (milliseconds); $busyMs is the busy timeout.
 *
 * @param ?callable(int):void $pause
 * @return array{deleted:int, partial:bool, busy:bool}
 */
function audit_delete(string $path, string $mode, array $f, int $days, int $now,
    int $budgetMs = AUDIT_DELETE_BUDGET_MS, int $pauseMs = AUDIT_DELETE_PAUSE_MS, int $batch = AUDIT_DELETE_BATCH, ?callable $pause = null,
    int $busyMs = KELVA_LOG_BUSY_MS): array
{
    [$where, $params] = match ($mode) {
        'filter' => audit_where($f, $now),
        'older' => ['Utc < ?', [$now - max(1, $days) * 86400]],
        'all' => ['1', []],
        default => throw new InvalidArgumentException('Unknown deletion.'),
    };
    $pause ??= static function (int $ms): void {
        usleep($ms * 1000);
    };
    $db = kelva_open_sqlite($path, false, $busyMs, 1);
    $started = hrtime(true);
    $deleted = 0;
    try {
        while (true) {
            $n = kelva_query($db, "DELETE FROM AuditEvent WHERE Id IN (SELECT Id FROM AuditEvent WHERE $where ORDER BY Id LIMIT ?)",
                array_merge($params, [$batch]))->rowCount();
            $deleted += $n;
            if ($n < $batch) {
                return ['deleted' => $deleted, 'partial' => false, 'busy' => false];
            }
            $elapsedMs = (hrtime(true) - $started) / 1e6;
            if ($elapsedMs + $pauseMs >= $budgetMs) {
                $left = kelva_query($db, "SELECT 1 FROM AuditEvent WHERE $where LIMIT 1", $params)->fetchColumn();
                return ['deleted' => $deleted, 'partial' => $left !== false, 'busy' => false];
            }
            $pause($pauseMs);
        }
    } catch (KelvaDbError $e) {
        if ($e->status !== 503) {
            throw $e;
        }
        // Busy: every batch so far is committed; what is left is reported.
        return ['deleted' => $deleted, 'partial' => true, 'busy' => true];
    }
}
