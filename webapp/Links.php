<?php
// Useful links: the maker, software downloads and hardware information.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

$links = [
    ['KELVA Controls', 'https://www.kelva-controls.example/', 'The maker\'s website.'],
    ['Software downloads', 'https://www.kelva-controls.example/downloads/', 'KELVA Updater and release notes.'],
    ['WAGO', 'https://www.wago.com/', 'The PFC200 controller and the I/O modules of the terminal bus.'],
    ['SMC', 'https://www.smcworld.com/', 'Valves and pressure regulators.'],
];
kelva_page_start('Useful Links');
echo '<div class="tiles">';
foreach ($links as [$title, $href, $text]) {
    echo '<a class="tile" href="', h($href), '" target="_blank" rel="noopener noreferrer">', kelva_icon('external', 'icon tile-icon'),
        '<span class="tile-title">', h($title), '</span><span class="tile-text">', h($text), '</span></a>';
}
echo '</div>';
kelva_page_end();
