<?php
// The irrigation report: valve openings of every control point over the
// last 194 hours, one chart per control point.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

const KELVA_TREND_HOURS = 194;
const KELVA_TREND_MAX_ROWS = 100000;

$path = kelva_db_path(KELVA_LOG_DB);
$series = [];
$note = null;
$truncated = false;
if (!is_file($path)) {
    $note = 'There is no valve log yet: log.db does not exist on this controller.';
} else {
    $db = kelva_open_sqlite($path, true, KELVA_REPORT_BUSY_MS);
    $has = kelva_query($db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ControlPointLogging'")->fetchColumn();
    if ($has === false) {
        $note = 'The valve log is empty: the control runtime has not yet created it.';
    } else {
        $st = kelva_query($db, "SELECT Timestamp, Name, Type, Block, Value FROM ControlPointLogging
            WHERE Timestamp >= datetime('now', 'localtime', ?) ORDER BY Name, Id LIMIT ?",
            ['-' . KELVA_TREND_HOURS . ' hours', KELVA_TREND_MAX_ROWS + 1]);
        $n = 0;
        while (($row = $st->fetch()) !== false) {
            if (++$n > KELVA_TREND_MAX_ROWS) {
                $truncated = true;
                break;
            }
            $t = strtotime((string) $row['Timestamp'] . ' UTC');
            if ($t === false) {
                continue;
            }
            $name = (string) $row['Name'];
            $kind = (int) $row['Type'] === 1 ? 'ventilation' : 'immersion';
            $series[$name] ??= ['name' => $name, 'immersion' => [], 'ventilation' => []];
            $series[$name][$kind][] = [$t, (int) $row['Value'] === 1 ? 1 : 0, (int) $row['Block']];
        }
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
if ($truncated) {
    kelva_alert('Only the first ' . KELVA_TREND_MAX_ROWS . ' log rows are drawn.', 'info');
}
?>
<script type="application/json" id="trend-data"><?= kelva_json_script(['hours' => KELVA_TREND_HOURS, 'series' => array_values($series)]) ?></script>
<div id="trend-charts" class="charts" data-trend-charts></div>
<?php
kelva_page_end();
