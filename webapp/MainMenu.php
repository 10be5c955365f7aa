<?php
// The start page: the picture of the plant and shortcuts to the main pages.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

$tiles = [
    ['Lab Plan', 'RoomView.php', 'plan', 'Rooms, racks and shelves with live readings and row controls.'],
    ['Reports', 'ControlPointTrend.php', 'chart', 'Immersion and ventilation of every control point.'],
    ['Growth Rooms', 'RoomConfig.php', 'room', 'Rooms, racks, shelves and rows.'],
    ['Control Points', 'ControlPointConfig.php', 'drop', 'Valves and the run conditions they follow.'],
    ['Light Conditions', 'LightConditionConfig.php', 'light', 'Day schedules of the lights.'],
];

kelva_page_start('Overview', ['subtitle' => 'KELVA™ Controls for indoor farming']);
?>
<section class="hero">
  <img class="hero-image" src="<?= h(kelva_asset('Bioreactor.jpg')) ?>" alt="Growing racks under light" width="960" height="360">
  <div class="hero-text"><h2>KELVA™ Controls</h2><p>Irrigation, lighting and climate of this plant at a glance.</p></div>
</section>
<div class="tiles">
<?php foreach ($tiles as [$title, $href, $icon, $text]): ?>
  <a class="tile" href="<?= h($href) ?>"><?= kelva_icon($icon, 'icon tile-icon') ?><span class="tile-title"><?= h($title) ?></span><span class="tile-text"><?= h($text) ?></span></a>
<?php endforeach ?>
</div>
<footer class="partner"><span class="muted">In partnership with</span> <img src="<?= h(kelva_asset('Tarnel.png')) ?>" alt="Tarnel" width="120" height="40"></footer>
<?php
kelva_page_end();
