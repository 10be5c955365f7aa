<?php
// The control runtime's event log: filters, pages of sentences with result
// badges, the 24-hour summary, live view, CSV export, retention and deletion.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';
require_once __DIR__ . '/partials/audit.php';

$now = time();
$offset = audit_offset();
[$filters, $filterErrors] = audit_parse_filters($_GET);
$logPath = kelva_db_path(KELVA_LOG_DB);
$back = audit_filter_query($filters);

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $error = kelva_check_post();
    if ($error !== null) {
        kelva_refuse($error);
    }
    $action = kelva_param($_POST, 'action');
    if ($action === 'retention') {
        $error = audit_set_retention(kelva_test_db(), kelva_param($_POST, 'days'));
        kelva_flash($error ?? 'The runtime keeps events for ' . (int) kelva_param($_POST, 'days') . ' days from its next hourly check on.', $error ? 'error' : 'ok');
    } elseif ($action === 'delete') {
        $mode = kelva_param($_POST, 'mode') ?? '';
        $days = kelva_int(kelva_param($_POST, 'days'), 1, 100000);
        if (!in_array($mode, ['filter', 'older', 'all'], true)) {
            kelva_flash('Choose which events to delete.', 'error');
        } elseif ($mode === 'older' && $days === null) {
            kelva_flash('The number of days must be a whole number of at least 1.', 'error');
        } elseif ($filterErrors && $mode === 'filter') {
            kelva_flash('Correct the filter before deleting the events it matches.', 'error');
        } elseif (!is_file($logPath)) {
            kelva_flash('There is no event log to delete from.', 'error');
        } else {
            $result = audit_delete($logPath, $mode, $filters, $days ?? 1, $now);
            if ($result['busy']) {
                kelva_flash($result['deleted'] > 0
                    ? $result['deleted'] . ' events deleted; then the event log was busy, so the rest is left: press Delete again to continue.'
                    : 'The event log is busy, so no events were deleted. Please press Delete again in a moment.', 'error');
            } elseif ($result['partial']) {
                kelva_flash($result['deleted'] . ' events deleted. More events are left than could be deleted at once: press Delete again to continue.', 'error');
            } else {
                kelva_flash($result['deleted'] . ' events deleted.');
            }
        }
    } else {
        kelva_flash('Unknown action.', 'error');
    }
    kelva_redirect('EventLog.php', $back);
}

[$db, $absent] = audit_open($logPath);

if (kelva_param($_GET, 'export') === 'csv') {
    if ($db === null) {
        http_response_code(404);
        header('Content-Type: text/plain; charset=utf-8');
        echo $absent, "\n";
        exit;
    }
    header('Content-Type: text/csv; charset=utf-8');
    header('Content-Disposition: attachment; filename="' . audit_export_name($now, $offset) . '"');
    header('X-Content-Type-Options: nosniff');
    header('Cache-Control: no-store');
    $out = fopen('php://output', 'wb');
    audit_export($db, $filters, $now, $offset, $out);
    fclose($out);
    exit;
}

$firstPage = $filters['before'] === null && $filters['after'] === null;
$exportUrl = 'EventLog.php?' . http_build_query($back + ['export' => 'csv']);
kelva_page_start('Event Log', [
    'subtitle' => 'What the control runtime decided and whether the outputs followed. Times are controller time (' . audit_offset_label($offset) . ').',
    'refresh' => $firstPage ? 10 : null,
    'actions' => $db !== null ? '<a class="btn btn-secondary" href="' . h($exportUrl) . '">' . kelva_icon('download') . ' Export CSV</a>' : '',
]);

foreach ($filterErrors as $e) {
    kelva_alert($e);
}

// Filters
?>
<form class="card filters" method="get" action="EventLog.php">
  <div class="form-grid">
    <?= kelva_select('range', $filters['range'], 'Time range', array_map(static fn ($r) => $r[0], AUDIT_RANGES)) ?>
    <?= kelva_select('sev', $filters['sev'] ?? '', 'Minimum severity', ['' => 'Any'] + array_map(static fn ($s, $i) => "$i – $s", AUDIT_SEVERITIES, array_keys(AUDIT_SEVERITIES))) ?>
    <?= kelva_input_text('q', $filters['q'], 'Search', AUDIT_SEARCH_MAX) ?>
    <?= kelva_input_text('subject', $filters['subject'] !== null ? $filters['subject'][0] . ':' . $filters['subject'][1] : '', 'Subject (e.g. cp:12)', 9) ?>
  </div>
  <fieldset class="chips"><legend class="field-label">Categories</legend>
<?php foreach (AUDIT_CATEGORIES as $cat): ?>
    <label class="chip"><input type="checkbox" name="cat[]" value="<?= h($cat) ?>"<?= in_array($cat, $filters['cats'], true) ? ' checked' : '' ?>> <?= h($cat) ?></label>
<?php endforeach ?>
  </fieldset>
  <div class="form-actions"><button class="btn btn-primary" type="submit">Apply filter</button> <a class="btn btn-secondary" href="EventLog.php">Reset</a></div>
</form>
<?php
if ($db === null) {
    kelva_alert($absent, 'info');
} else {
    $summary = audit_summary($db, $now);
    $fmt = static fn (?array $r) => $r ? audit_local_time((int) $r['Utc'], (int) $r['Ms'], $offset) : '—';
    ?>
<section class="summary" aria-label="Last 24 hours">
  <div class="stat"><div class="stat-label">Events (24 h)</div><div class="stat-value"><?= $summary['events'] ?></div></div>
  <div class="stat"><div class="stat-label">Problems (24 h)</div><div class="stat-value<?= $summary['problems'] ? ' text-warn' : '' ?>"><?= $summary['problems'] ?></div></div>
  <div class="stat"><div class="stat-label">Runtime starts (24 h)</div><div class="stat-value"><?= $summary['starts'] ?></div></div>
  <div class="stat"><div class="stat-label">Outputs not applied (24 h)</div><div class="stat-value<?= $summary['not_applied'] ? ' text-warn' : '' ?>"><?= $summary['not_applied'] ?></div></div>
  <div class="stat stat-wide"><div class="stat-label">Last start</div><div class="stat-text"><?= h($fmt($summary['last_start'])) ?><?= $summary['last_version'] !== '' ? ' · version ' . h($summary['last_version']) : '' ?></div></div>
  <div class="stat stat-wide"><div class="stat-label">Last problem</div><div class="stat-text"><?= $summary['last_problem'] ? h($fmt($summary['last_problem']) . ' · ' . audit_sentence($summary['last_problem'])) : '—' ?></div></div>
  <div class="stat stat-wide"><div class="stat-label">Oldest event kept</div><div class="stat-text"><?= $summary['oldest'] !== null ? h(audit_local_time($summary['oldest'], 0, $offset)) : '—' ?></div></div>
</section>
<?php
    $page = audit_page($db, $filters, $now);
    if ($page['rows'] === []) {
        echo '<p class="empty">No events match the filter.</p>';
    } else {
        echo '<div class="table-wrap"><table class="table events"><thead><tr><th>Time (', h(audit_offset_label($offset)), ')</th><th>Severity</th><th>Category</th><th>Event</th><th>Subject</th><th>Result</th></tr></thead><tbody>';
        foreach ($page['rows'] as $row) {
            $sev = max(0, min(5, (int) $row['Severity']));
            $badge = audit_badge($db, $row);
            echo '<tr class="sev-', $sev, '">';
            echo '<td class="nowrap">', h(audit_local_time((int) $row['Utc'], (int) $row['Ms'], $offset)), '</td>';
            echo '<td><span class="sev sev-badge-', $sev, '">', h(AUDIT_SEVERITIES[$sev]), '</span></td>';
            echo '<td>', h($row['Category']), '</td>';
            echo '<td><div>', h(audit_sentence($row)), '</div><div class="muted small">', h($row['Code']);
            if (!empty($row['Reason'])) {
                echo ' · ', h($row['Reason']);
            }
            echo ' · #', (int) $row['Id'], '</div></td>';
            echo '<td>', h(audit_subject($row)), '</td>';
            echo '<td>', $badge ? '<span class="badge badge-' . h($badge[0]) . '">' . h($badge[1]) . '</span>' : '', '</td>';
            echo '</tr>';
        }
        echo '</tbody></table></div>';
        echo '<nav class="pager">';
        if ($page['newer'] !== null) {
            echo '<a class="btn btn-secondary" href="EventLog.php?', h(http_build_query($back + ['after' => $page['newer']])), '">Newer</a>';
        }
        if ($page['older'] !== null) {
            echo '<a class="btn btn-secondary" href="EventLog.php?', h(http_build_query($back + ['before' => $page['older']])), '">Older</a>';
        }
        echo '</nav>';
    }
}

$action = 'EventLog.php?' . http_build_query($back);
try {
    $retention = audit_retention(kelva_test_db());
} catch (KelvaDbError $e) {
    $retention = null;
    kelva_alert('The retention setting cannot be read: ' . $e->getMessage());
}
?>
<div class="grid-2">
<section class="card">
  <h2 class="card-title">Retention</h2>
  <p class="muted">The runtime deletes events older than this once an hour.</p>
  <?= kelva_form_open($action, ['action' => 'retention']) ?>
    <?= kelva_input_number('days', $retention ?? AUDIT_RETENTION_DEFAULT, 'Days kept (10 to 30)', AUDIT_RETENTION_MIN, AUDIT_RETENTION_MAX) ?>
    <div class="form-actions"><?= kelva_button('save', '1', 'Save retention') ?></div>
  </form>
</section>
<section class="card">
  <h2 class="card-title">Delete events</h2>
  <?= kelva_form_open($action, ['action' => 'delete']) ?>
    <?= kelva_select('mode', 'filter', 'Which events', ['filter' => 'Events matching the filter', 'older' => 'Events older than the days below', 'all' => 'All events']) ?>
    <?= kelva_input_number('days', 30, 'Days', 1, 100000) ?>
    <div class="form-actions"><?= $db !== null
        ? kelva_button('delete', '1', 'Delete', 'danger', 'Delete the chosen events? This cannot be undone.')
        : kelva_button('delete', '1', 'Delete', 'danger', 'There are no events to delete: ' . $absent, true) ?></div>
  </form>
</section>
</div>
<?php
kelva_page_end();
