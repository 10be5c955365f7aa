<?php
// The page shell: security headers, top bar with the word mark, navigation,
// the controller's clock, the page header and the closing scripts. A page
// is held back until it is complete, so a failure half-way still answers
// with its status and one whole error page.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);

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
 * Prints everything up to the page's own content. Nothing reaches the
 * browser before kelva_page_end: the page is held in a buffer that the
 * error handler below throws away when the page fails.
 *
 * Options: subtitle (text), crumbs (list of [text, href|null]), actions
 * (trusted HTML built by the page), refresh (seconds of the auto-refresh,
 * or null), scripts (extra script files of the package).
 */
function kelva_page_start(string $title, array $options = []): void
{
    if (!isset($GLOBALS['kelva_page_level'])) {
        ob_start();
        $GLOBALS['kelva_page_level'] = ob_get_level();
    }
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

/** Prints the end of the page and sends the whole page. */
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
    $level = $GLOBALS['kelva_page_level'] ?? null;
    unset($GLOBALS['kelva_page_level']);
    while ($level !== null && ob_get_level() >= $level) {
        ob_end_flush();
    }
}

/**
 * A page that needs a parent record (a room, a rack) named by the page
 * address: the record $sql finds for the id of parameter $param, or, when
 * there is none, a 404 page that says $sentence and ends the request.
 * The placeholder row 1 is never a parent.
 *
 * @param list<array{0:string,1:?string}> $crumbs
 */
function kelva_parent_or_404(PDO $db, string $param, string $sql, string $title, array $crumbs, string $sentence, string $more = ''): array
{
    $id = kelva_get_id($param);
    $row = $id !== null && $id !== 1 ? kelva_query($db, $sql, [$id])->fetch() : false;
    if ($row === false) {
        http_response_code(404);
        kelva_page_start($title, ['crumbs' => $crumbs]);
        kelva_alert($sentence);
        echo $more;
        kelva_page_end();
        exit;
    }
    return $row;
}

/**
 * Turns a failure that escaped a page into a sentence on an error page
 * instead of a half-printed page or a PHP message: what the page had
 * printed is thrown away, and a database's own trouble answers with its
 * status (busy 503, damaged 500).
 */
set_exception_handler(static function (Throwable $e): void {
    $message = $e instanceof KelvaDbError ? $e->getMessage() : 'The page could not be completed because of an internal error.';
    if (!$e instanceof KelvaDbError || $e->status === 500) {
        $cause = $e->getPrevious() ?? $e;
        error_log('KELVA: ' . get_class($cause) . ': ' . $cause->getMessage() . ' at ' . $cause->getFile() . ':' . $cause->getLine());
    }
    if (isset($GLOBALS['kelva_page_level'])) {
        while (ob_get_level() >= $GLOBALS['kelva_page_level']) {
            ob_end_clean();
        }
        unset($GLOBALS['kelva_page_level']);
    }
    if (!headers_sent()) {
        // An export that failed before its first byte answers with the
        // error page, not with a download of it.
        header_remove('Content-Disposition');
        http_response_code($e instanceof KelvaDbError ? $e->status : 500);
        kelva_page_start('Error');
    }
    kelva_alert($message);
    kelva_page_end();
});
