<?php
// The irrigation report: valve openings of every control point over the
// last 194 hours, one chart per control point, every chart over the same
// window ending at the controller's time now.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

const KELVA_TREND_HOURS = 194;
// The most log rows drawn at once. When the window holds more, every
// control point still gets its chart: the rows are shared out so that a
// point with few rows keeps all of them and the others keep their newest.
const KELVA_TREND_MAX_ROWS = 100000;

/**
 * How many rows of each control point are drawn when $max are drawn in
 * all: each point's share of what is left, points with fewer rows first,
 * so that what one point leaves unused goes to the others.
 *
 * @param array<string,int> $counts name => rows in the window
 * @return array<string,int> name => rows drawn
 */
function kelva_trend_caps(array $counts, int $max): array
{
    asort($counts);
    $caps = [];
    $left = count($counts);
    foreach ($counts as $name => $n) {
        $caps[$name] = min($n, intdiv($max, $left));
        $max -= $caps[$name];
        $left--;
    }
    return $caps;
}

$path = kelva_db_path(KELVA_LOG_DB);
$series = [];
$cut = [];
$note = null;
$now = time();
if (!is_file($path)) {
    $note = 'There is no valve log yet: log.db does not exist on this controller.';
} else {
    $db = kelva_open_sqlite($path, true, KELVA_REPORT_BUSY_MS, 1);
    // The log's times are the controller's local time; so is "now", both
    // read as if they were UTC.
    $clock = (string) kelva_query($db, "SELECT datetime('now', 'localtime')")->fetchColumn();
    $now = strtotime($clock . ' UTC') ?: $now;
    $has = kelva_query($db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ControlPointLogging'")->fetchColumn();
    if ($has === false) {
        $note = 'The valve log is empty: the control runtime has not yet created it.';
    } else {
        $since = ['-' . KELVA_TREND_HOURS . ' hours'];
        $counts = [];
        foreach (kelva_query($db, "SELECT Name, COUNT(*) AS n FROM ControlPointLogging WHERE Timestamp >= datetime('now', 'localtime', ?) GROUP BY Name",
            $since)->fetchAll() as $row) {
            $counts[(string) $row['Name']] = (int) $row['n'];
        }
        $caps = kelva_trend_caps($counts, KELVA_TREND_MAX_ROWS);
        $kept = [];
        // Newest first within each point, so that a cap keeps the newest.
        $st = kelva_query($db, "SELECT Timestamp, Name, Type, Block, Value FROM ControlPointLogging
            WHERE Timestamp >= datetime('now', 'localtime', ?) ORDER BY Name, Id DESC", $since);
        while (($row = $st->fetch()) !== false) {
            $name = (string) $row['Name'];
            if (($kept[$name] ?? 0) >= ($caps[$name] ?? 0)) {
                continue;
            }
            $t = strtotime((string) $row['Timestamp'] . ' UTC');
            if ($t === false) {
                continue;
            }
            $kept[$name] = ($kept[$name] ?? 0) + 1;
            $kind = (int) $row['Type'] === 1 ? 'ventilation' : 'immersion';
            $series[$name] ??= ['name' => $name, 'immersion' => [], 'ventilation' => []];
            $series[$name][$kind][] = [$t, (int) $row['Value'] === 1 ? 1 : 0, (int) $row['Block']];
            if ($kept[$name] === $caps[$name] && $caps[$name] < $counts[$name]) {
                $series[$name]['from'] = $t;
                $cut[$name] = substr((string) $row['Timestamp'], 0, 16);
            }
        }
        foreach ($series as &$s) {
            $s['immersion'] = array_reverse($s['immersion']);
            $s['ventilation'] = array_reverse($s['ventilation']);
        }
        unset($s);
    }
}

$exportLink = '<a class="btn btn-secondary" href="ExportReport.php">' . kelva_icon('download') . ' Export spreadsheet</a>';
kelva_page_start('Reports', [
    'subtitle' => 'Immersion and ventilation of every control point over the last ' . KELVA_TREND_HOURS . ' hours, in controller time.',
    'actions' => $exportLink,
    'scripts' => ['uplot.min.js'],
]);
if ($note !== null) {
    kelva_alert($note, 'info');
} elseif ($series === []) {
    echo '<p class="empty">No valve activity in the last ', KELVA_TREND_HOURS, ' hours.</p>';
}
if ($cut !== []) {
    $names = [];
    foreach ($cut as $name => $from) {
        $names[] = $name . ' (from ' . $from . ')';
    }
    kelva_alert('The valve log holds more rows than the report draws at once (' . number_format(KELVA_TREND_MAX_ROWS, 0, '.', ',') . '), so for '
        . (count($cut) === 1 ? 'one control point' : count($cut) . ' control points') . ' only the newest rows are drawn: '
        . implode(', ', $names) . '. The spreadsheet export holds every row.', 'info');
}
?>
<script type="application/json" id="trend-data"><?= kelva_json_script(['hours' => KELVA_TREND_HOURS, 'now' => $now, 'series' => array_values($series)]) ?></script>
<div id="trend-charts" class="charts" data-trend-charts></div>
<?php
kelva_page_end();
