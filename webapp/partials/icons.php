<?php
// Inline SVG icons by name, drawn on a 24 x 24 grid with the current colour.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);

const KELVA_ICONS = [
    'menu' => '<path d="M4 6h16M4 12h16M4 18h16"/>',
    'close' => '<path d="M6 6l12 12M18 6L6 18"/>',
    'home' => '<path d="M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z"/>',
    'plan' => '<path d="M3 4h18v16H3zM9 4v16M15 4v16"/>',
    'chart' => '<path d="M4 20V4M4 20h16M8 16l4-5 3 3 5-6"/>',
    'room' => '<path d="M3 21V8l9-5 9 5v13zM9 21v-7h6v7"/>',
    'light' => '<path d="M9 18h6M10 21h4M12 3a6 6 0 0 0-4 10.5c.8.8 1 1.5 1 2.5h6c0-1 .2-1.7 1-2.5A6 6 0 0 0 12 3z"/>',
    'drop' => '<path d="M12 3s6 6.5 6 11a6 6 0 0 1-12 0c0-4.5 6-11 6-11z"/>',
    'thermo' => '<path d="M10 14V5a2 2 0 0 1 4 0v9a4 4 0 1 1-4 0z"/>',
    'gauge' => '<path d="M4 16a8 8 0 1 1 16 0M12 16l4-5"/>',
    'cog' => '<path d="M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>',
    'list' => '<path d="M8 6h13M8 12h13M8 18h13M3 6h.01M3 12h.01M3 18h.01"/>',
    'info' => '<path d="M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM12 16v-5M12 8h.01"/>',
    'link' => '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
    'mail' => '<path d="M3 5h18v14H3zM3 6l9 7 9-7"/>',
    'globe' => '<path d="M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM2 12h20M12 2c3 3 3 17 0 20M12 2c-3 3-3 17 0 20"/>',
    'clock' => '<path d="M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM12 6v6l4 2"/>',
    'refresh' => '<path d="M20 11a8 8 0 0 0-14.9-3M4 4v4h4M4 13a8 8 0 0 0 14.9 3M20 20v-4h-4"/>',
    'pause' => '<path d="M9 5v14M15 5v14"/>',
    'play' => '<path d="M7 4l13 8-13 8z"/>',
    'plus' => '<path d="M12 5v14M5 12h14"/>',
    'trash' => '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/>',
    'download' => '<path d="M12 4v12M7 11l5 5 5-5M4 20h16"/>',
    'warning' => '<path d="M12 3l10 18H2zM12 10v5M12 18h.01"/>',
    'external' => '<path d="M14 4h6v6M20 4l-9 9M18 14v6H4V6h6"/>',
];

/** An inline SVG icon; unknown names give an empty box. */
function kelva_icon(string $name, string $class = 'icon'): string
{
    $body = KELVA_ICONS[$name] ?? '';
    return '<svg class="' . htmlspecialchars($class, ENT_QUOTES) . '" viewBox="0 0 24 24" fill="none" stroke="currentColor"'
        . ' stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' . $body . '</svg>';
}
