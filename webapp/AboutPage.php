<?php
// The version page: the UI version of these pages and the version of the
// installed control runtime.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

$runtime = kelva_plc_version();
kelva_page_start('Version', ['subtitle' => 'Software installed on this controller.']);
?>
<section class="card">
  <dl class="facts">
    <dt>KELVA web application</dt><dd class="mono"><?= h(KELVA_UI_VERSION) ?></dd>
    <dt>Control runtime</dt><dd class="mono"><?= $runtime !== '' ? h($runtime) : 'Unknown' ?></dd>
  </dl>
</section>
<?php
kelva_page_end();
