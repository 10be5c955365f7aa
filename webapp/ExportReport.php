<?php
// The valve log of the last 1,424 hours as a spreadsheet in the XML
// workbook format that older spreadsheet programs read.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

const KELVA_EXPORT_HOURS = 1424;

/**
 * Escapes text for an XML element or attribute. Bytes that are not UTF-8
 * become U+FFFD, as on the pages; characters XML cannot hold are left out.
 */
function kelva_xml(string $text): string
{
    $text = htmlspecialchars($text, ENT_XML1 | ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
    return (string) preg_replace('/[^\x09\x0A\x0D\x20-\x{D7FF}\x{E000}-\x{FFFD}\x{10000}-\x{10FFFF}]/u', '', $text);
}

function kelva_xml_cell(string|int $value): string
{
    return is_int($value)
        ? '<Cell><Data ss:Type="Number">' . $value . '</Data></Cell>'
        : '<Cell><Data ss:Type="String">' . kelva_xml($value) . '</Data></Cell>';
}

$path = kelva_db_path(KELVA_LOG_DB);
if (!is_file($path)) {
    http_response_code(404);
    kelva_page_start('Reports');
    kelva_alert('There is no valve log to export: log.db does not exist on this controller.', 'info');
    kelva_page_end();
    exit;
}
$db = kelva_open_sqlite($path, true, KELVA_REPORT_BUSY_MS, 1);
$has = kelva_query($db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ControlPointLogging'")->fetchColumn();
$st = $has === false ? null : kelva_query($db, "SELECT Timestamp, Name, Type, Block, Value, PostLAFBusy, FastDrainageBusy FROM ControlPointLogging
    WHERE Timestamp >= datetime('now', 'localtime', ?) ORDER BY Id", ['-' . KELVA_EXPORT_HOURS . ' hours']);

$date = trim((string) @shell_exec('date +%Y%m%d 2>/dev/null'));
if (preg_match('/^[0-9]{8}$/D', $date) !== 1) {
    $date = gmdate('Ymd');
}
header('Content-Type: application/vnd.ms-excel; charset=utf-8');
header('Content-Disposition: attachment; filename="control-point-report-' . $date . '.xls"');
header('X-Content-Type-Options: nosniff');
header('Cache-Control: no-store');

echo '<?xml version="1.0" encoding="UTF-8"?>', "\n", '<?mso-application progid="Excel.Sheet"?>', "\n";
echo '<Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet" xmlns:o="urn:schemas-microsoft-com:office:office"',
    ' xmlns:x="urn:schemas-microsoft-com:office:excel" xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">', "\n";
echo '<Worksheet ss:Name="Control points"><Table>', "\n";
echo '<Row>';
foreach (['Time', 'Control point', 'Valve', 'Block', 'State', 'Post-LAF', 'Fast drainage'] as $head) {
    echo kelva_xml_cell($head);
}
echo "</Row>\n";
while ($st !== null && ($row = $st->fetch()) !== false) {
    echo '<Row>', kelva_xml_cell((string) $row['Timestamp']), kelva_xml_cell((string) $row['Name']),
        kelva_xml_cell((int) $row['Type'] === 1 ? 'Ventilation' : 'Immersion'), kelva_xml_cell((int) $row['Block']),
        kelva_xml_cell((int) $row['Value'] === 1 ? 'Open' : 'Closed'), kelva_xml_cell((int) $row['PostLAFBusy']),
        kelva_xml_cell((int) $row['FastDrainageBusy']), "</Row>\n";
}
echo "</Table></Worksheet>\n</Workbook>\n";
