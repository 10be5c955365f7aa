<?php
// The page shell: security headers, top bar with the word mark, navigation,
// the controller's clock, the page header and the closing scripts.
declare(strict_types=1);

// Included by the pages only; never answers a request of its own.
if (realpath((string) ($_SERVER['SCRIPT_FILENAME'] ?? '')) === __FILE__) {
    http_response_code(404);
    exit;
}

require_once __DIR__ . '/ui.php';
require_once __DIR__ . '/nav.php';

/** Headers every HTML page sends before its first byte. */
function kelva_headers(): void
{
    if (headers_sent()) {
        return;
    }
    header('Content-Type: text/html; charset=utf-8');
    header("Content-Security-Policy: default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    header('X-Content-Type-Options: nosniff');
    header('X-Frame-Options: DENY');
    header('Referrer-Policy: same-origin');
    header('Cache-Control: no-store');
}

/**
 * Prints everything up to the page's own content.
 *
 * Options: subtitle (text), crumbs (list of [text, href|null]), actions
 * (trusted HTML built by the page), refresh (seconds of the auto-refresh,
 * or null), scripts (extra script files of the package).
 */
function kelva_page_start(string $title, array $options = []): void
{
    kelva_session();
    kelva_token();
    kelva_headers();
    $current = basename((string) ($_SERVER['SCRIPT_NAME'] ?? 'MainMenu.php'));
    $GLOBALS['kelva_page_scripts'] = $options['scripts'] ?? [];
    $subtitle = $options['subtitle'] ?? '';
    $crumbs = $options['crumbs'] ?? [];
    $actions = $options['actions'] ?? '';
    $refresh = $options['refresh'] ?? null;
    ?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><?= h($title) ?> · KELVA™ Controls</title>
<link rel="stylesheet" href="<?= h(kelva_asset('assets/app.css')) ?>">
<link rel="icon" type="image/png" href="<?= h(kelva_asset('kelva.png')) ?>">
<script defer src="<?= h(kelva_asset('assets/app.js')) ?>"></script>
</head>
<body class="page" x-data="appShell" x-on:resize.window="resized">
<header class="topbar">
  <button class="icon-btn drawer-toggle" type="button" aria-label="Open navigation" x-on:click="toggle"><?= kelva_icon('menu') ?></button>
  <a class="wordmark" href="MainMenu.php"><img class="wordmark-logo" src="<?= h(kelva_asset('kelva.png')) ?>" alt="" width="28" height="28"><span class="wordmark-text">KELVA™ Controls</span></a>
  <?= kelva_primary_nav($current) ?>
  <div class="clock" x-data="serverClock" title="Controller time"><?= kelva_icon('clock') ?><span x-text="text">--:--:--</span></div>
</header>
<div class="shell">
  <aside class="sidebar" x-bind:class="drawerClass"><?= kelva_side_nav($current) ?></aside>
  <div class="drawer-backdrop" x-show="open" x-on:click="close" x-cloak></div>
  <main class="content">
    <div class="page-header">
      <div>
<?php if ($crumbs): ?>
        <nav class="crumbs" aria-label="Breadcrumbs"><?php foreach ($crumbs as $i => $crumb): ?><?= $i > 0 ? '<span class="crumb-sep">/</span>' : '' ?><?php if (isset($crumb[1])): ?><a href="<?= h($crumb[1]) ?>"><?= h($crumb[0]) ?></a><?php else: ?><span><?= h($crumb[0]) ?></span><?php endif ?><?php endforeach ?></nav>
<?php endif ?>
        <h1 class="page-title"><?= h($title) ?></h1>
<?php if ($subtitle !== ''): ?>
        <p class="page-subtitle"><?= h($subtitle) ?></p>
<?php endif ?>
      </div>
      <div class="page-actions">
<?php if ($refresh !== null): ?>
        <div class="refresh" x-data="autoRefresh" data-period="<?= (int) $refresh ?>">
          <span class="refresh-text" x-text="label"></span>
          <button class="icon-btn" type="button" x-on:click="togglePause" x-bind:aria-label="pauseLabel"><?= kelva_icon('pause', 'icon icon-pause') ?></button>
          <button class="icon-btn" type="button" x-on:click="trigger" aria-label="Refresh now"><?= kelva_icon('refresh') ?></button>
        </div>
<?php endif ?>
        <?= $actions ?>
      </div>
    </div>
<?php foreach (kelva_take_flash() as $message): ?>
    <div class="alert alert-<?= h($message['kind']) ?>" role="status"><?= h($message['text']) ?></div>
<?php endforeach ?>
<?php
}

/** Prints an error sentence inside the page. */
function kelva_alert(string $text, string $kind = 'error'): void
{
    echo '<div class="alert alert-', h($kind), '" role="alert">', h($text), '</div>';
}

/** Answers a refused state change with 403 and the reason; changes nothing. */
function kelva_refuse(string $error): never
{
    http_response_code(403);
    kelva_page_start('Not allowed');
    kelva_alert($error);
    kelva_page_end();
    exit;
}

function kelva_page_end(): void
{
    ?>
  </main>
</div>
<?php require __DIR__ . '/confirm-dialog.php'; ?>
<?php foreach ($GLOBALS['kelva_page_scripts'] ?? [] as $script): ?>
<script src="<?= h(kelva_asset($script)) ?>"></script>
<?php endforeach ?>
</body>
</html>
<?php
}

/**
 * Turns a failure that escaped a page into a sentence on an error page
 * instead of a half-printed page or a PHP message.
 */
set_exception_handler(static function (Throwable $e): void {
    $message = $e instanceof KelvaDbError ? $e->getMessage() : 'The page could not be completed because of an internal error.';
    if (!$e instanceof KelvaDbError) {
        error_log('KELVA: ' . get_class($e) . ': ' . $e->getMessage() . ' at ' . $e->getFile() . ':' . $e->getLine());
    }
    if (!headers_sent()) {
        http_response_code($e instanceof KelvaDbError ? 503 : 500);
        kelva_page_start('Error');
    }
    kelva_alert($message);
    kelva_page_end();
});
