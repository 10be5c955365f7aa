<?php
// The primary navigation of the top bar and the grouped side navigation,
// with the entry of the current page lit.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);

require_once __DIR__ . '/icons.php';

const KELVA_PRIMARY_NAV = [
    ['Overview', 'MainMenu.php', 'home', ['MainMenu.php']],
    ['Lab Plan', 'RoomView.php', 'plan', ['RoomView.php', 'RackView.php', 'ShelfView.php']],
    ['Reports', 'ControlPointTrend.php', 'chart', ['ControlPointTrend.php']],
];

const KELVA_SIDE_NAV = [
    'Growth structure' => [
        ['Growth Rooms', 'RoomConfig.php', 'room', ['RoomConfig.php', 'RackConfig.php', 'ShelfConfig.php']],
    ],
    'Lighting' => [
        ['Light Points', 'LightPointConfig.php', 'light', ['LightPointConfig.php']],
        ['Light Conditions', 'LightConditionConfig.php', 'clock', ['LightConditionConfig.php']],
    ],
    'Irrigation control' => [
        ['Control Points', 'ControlPointConfig.php', 'drop', ['ControlPointConfig.php']],
        ['Run Conditions', 'RunConditionConfig.php', 'list', ['RunConditionConfig.php']],
    ],
    'Sensors' => [
        ['Temperature', 'TemperatureSensorConfig.php', 'thermo', ['TemperatureSensorConfig.php']],
        ['Humidity', 'HumiditySensorConfig.php', 'drop', ['HumiditySensorConfig.php']],
        ['Pressure', 'PressureControllerConfig.php', 'gauge', ['PressureControllerConfig.php']],
    ],
    'System' => [
        ['Global Parameters', 'GlobalParameterConfig.php', 'cog', ['GlobalParameterConfig.php']],
        ['Event Log', 'EventLog.php', 'list', ['EventLog.php']],
        ['Version', 'AboutPage.php', 'info', ['AboutPage.php']],
        ['Time and IP config', KELVA_WBM_URL, 'external', []],
        ['Useful Links', 'Links.php', 'link', ['Links.php']],
        ['Contact', 'ContactInfo.php', 'mail', ['ContactInfo.php']],
    ],
];

function kelva_nav_link(array $item, string $current, string $class): string
{
    [$text, $href, $icon, $pages] = $item;
    $lit = in_array($current, $pages, true);
    $external = $pages === [];
    return '<a class="' . $class . ($lit ? ' is-active' : '') . '" href="' . h($href) . '"'
        . ($lit ? ' aria-current="page"' : '')
        . ($external ? ' target="_blank" rel="noopener noreferrer"' : '') . '>'
        . kelva_icon($icon) . '<span>' . h($text) . '</span></a>';
}

function kelva_primary_nav(string $current): string
{
    $html = '<nav class="primary-nav" aria-label="Main">';
    foreach (KELVA_PRIMARY_NAV as $item) {
        $html .= kelva_nav_link($item, $current, 'primary-link');
    }
    return $html . '</nav>';
}

function kelva_side_nav(string $current): string
{
    $html = '<nav class="side-nav" aria-label="Configuration">';
    foreach (KELVA_PRIMARY_NAV as $item) {
        $html .= kelva_nav_link($item, $current, 'side-link side-primary');
    }
    foreach (KELVA_SIDE_NAV as $group => $items) {
        $html .= '<div class="side-group"><div class="side-heading">' . h($group) . '</div>';
        foreach ($items as $item) {
            $html .= kelva_nav_link($item, $current, 'side-link');
        }
        $html .= '</div>';
    }
    return $html . '</nav>';
}
