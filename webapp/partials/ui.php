<?php
// HTML escaping, request reading, the per-session form token and the form
// controls every page builds its forms from.
declare(strict_types=1);

// Included by the pages only; never answers a request of its own.
if (realpath((string) ($_SERVER['SCRIPT_FILENAME'] ?? '')) === __FILE__) {
    http_response_code(404);
    exit;
}

require_once __DIR__ . '/../config.php';

/** Escapes text for HTML element content and quoted attributes. */
function h(mixed $value): string
{
    if ($value === null) {
        return '';
    }
    if (is_float($value)) {
        $value = kelva_num($value);
    }
    return htmlspecialchars((string) $value, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
}

/** A number as a form shows it: no exponent, no trailing zeros. */
function kelva_num(float|int|string|null $value): string
{
    if ($value === null || $value === '') {
        return '';
    }
    if (is_string($value)) {
        if (!is_numeric($value)) {
            return $value;
        }
        $value = (float) $value;
    }
    if (is_int($value)) {
        return (string) $value;
    }
    $text = rtrim(rtrim(number_format($value, 6, '.', ''), '0'), '.');
    return $text === '-0' ? '0' : $text;
}

/** JSON for a <script type="application/json"> block: safe inside HTML. */
function kelva_json_script(mixed $value): string
{
    return json_encode($value, JSON_HEX_TAG | JSON_HEX_AMP | JSON_HEX_APOS | JSON_HEX_QUOT
        | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE | JSON_THROW_ON_ERROR);
}

// ---- request values -------------------------------------------------------

/** A scalar request value as text, or null when absent or not a scalar. */
function kelva_param(array $source, string $name): ?string
{
    $v = $source[$name] ?? null;
    return is_string($v) ? $v : null;
}

/** An integer in [$min, $max] written as plain decimal digits, or null. */
function kelva_int(?string $text, int $min, int $max): ?int
{
    if ($text === null) {
        return null;
    }
    $text = trim($text);
    if (preg_match('/^-?[0-9]{1,18}$/', $text) !== 1) {
        return null;
    }
    $v = (int) $text;
    return $v >= $min && $v <= $max ? $v : null;
}

/** A finite decimal number in [$min, $max], or null. */
function kelva_float(?string $text, float $min, float $max): ?float
{
    if ($text === null) {
        return null;
    }
    $text = str_replace(',', '.', trim($text));
    if (preg_match('/^-?[0-9]{1,9}(\.[0-9]{1,6})?$/', $text) !== 1) {
        return null;
    }
    $v = (float) $text;
    return $v >= $min && $v <= $max ? $v : null;
}

/** Text of at most $max characters, trimmed, valid UTF-8 without controls. */
function kelva_text(?string $text, int $max): ?string
{
    if ($text === null || !mb_check_encoding($text, 'UTF-8')) {
        return null;
    }
    $text = trim($text);
    if (preg_match('/[\x00-\x08\x0B\x0C\x0E-\x1F\x7F]/', $text) === 1) {
        return null;
    }
    return mb_strlen($text, 'UTF-8') <= $max ? $text : null;
}

/** The id of the request's query parameter $name, or null. */
function kelva_get_id(string $name): ?int
{
    return kelva_int(kelva_param($_GET, $name), 1, 2147483647);
}

// ---- session, token, origin ----------------------------------------------

function kelva_session(): void
{
    if (session_status() === PHP_SESSION_ACTIVE) {
        return;
    }
    if (PHP_SAPI === 'cli') {
        // Unit tests: a plain array stands in for the session.
        $_SESSION ??= [];
        return;
    }
    session_name('KELVASESSID');
    session_set_cookie_params([
        'lifetime' => 0,
        'path' => '/',
        'httponly' => true,
        'secure' => !empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off',
        'samesite' => 'Strict',
    ]);
    ini_set('session.use_strict_mode', '1');
    ini_set('session.use_only_cookies', '1');
    session_start();
}

function kelva_token(): string
{
    kelva_session();
    if (!isset($_SESSION['token']) || !is_string($_SESSION['token'])) {
        $_SESSION['token'] = bin2hex(random_bytes(32));
    }
    return $_SESSION['token'];
}

function kelva_token_field(): string
{
    return '<input type="hidden" name="token" value="' . h(kelva_token()) . '">';
}

/**
 * Whether the request comes from a page of this same site: the Origin
 * header, or without it the Referer, must name this host; a browser that
 * says the request is cross-site is refused outright.
 */
function kelva_same_origin(array $server): bool
{
    $host = isset($server['HTTP_HOST']) && is_string($server['HTTP_HOST']) ? strtolower($server['HTTP_HOST']) : '';
    if ($host === '') {
        return false;
    }
    $site = $server['HTTP_SEC_FETCH_SITE'] ?? null;
    if (is_string($site) && $site !== 'same-origin' && $site !== 'none') {
        return false;
    }
    foreach (['HTTP_ORIGIN', 'HTTP_REFERER'] as $key) {
        $value = $server[$key] ?? null;
        if (!is_string($value) || $value === '') {
            continue;
        }
        $parts = parse_url($value);
        if (!is_array($parts) || !isset($parts['host'])) {
            return false;
        }
        $origin = strtolower($parts['host']) . (isset($parts['port']) ? ':' . $parts['port'] : '');
        $default = ($parts['scheme'] ?? '') === 'https' ? ':443' : ':80';
        return $origin === $host || $origin . $default === $host || $origin === $host . $default;
    }
    // Neither header: the session token alone decides.
    return true;
}

/**
 * Checks a state-changing request: POST, the session's token, same origin.
 * Returns an error sentence, or null when the request may go ahead.
 */
function kelva_check_post(): ?string
{
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        return 'Changes must be sent with the page\'s own form.';
    }
    $token = kelva_param($_POST, 'token');
    if ($token === null || !hash_equals(kelva_token(), $token)) {
        return 'The form has expired. Please reload the page and try again.';
    }
    if (!kelva_same_origin($_SERVER)) {
        return 'The request did not come from this controller\'s pages.';
    }
    return null;
}

/** Remembers a message for the next page view. */
function kelva_flash(string $message, string $kind = 'ok'): void
{
    kelva_session();
    $_SESSION['flash'][] = ['kind' => $kind === 'error' ? 'error' : 'ok', 'text' => $message];
}

/** @return list<array{kind:string,text:string}> */
function kelva_take_flash(): array
{
    kelva_session();
    $messages = $_SESSION['flash'] ?? [];
    unset($_SESSION['flash']);
    return is_array($messages) ? $messages : [];
}

/** Sends the browser to a page of this application after a change. */
function kelva_redirect(string $page, array $query = []): never
{
    $page = preg_match('/^[A-Za-z]+\.php$/', $page) === 1 ? $page : 'MainMenu.php';
    $url = $page . ($query ? '?' . http_build_query($query) : '');
    header('Location: ' . $url, true, 303);
    exit;
}

/** Page-relative address of an asset, busted by its content digest. */
function kelva_asset(string $path): string
{
    static $cache = [];
    if (!isset($cache[$path])) {
        $file = KELVA_DIR . '/' . $path;
        $digest = is_file($file) ? hash_file('sha256', $file) : false;
        $cache[$path] = $path . ($digest !== false ? '?v=' . substr($digest, 0, 12) : '');
    }
    return $cache[$path];
}

// ---- form controls ------------------------------------------------------

function kelva_label(string $id, string $label): string
{
    return '<label class="field-label" for="' . h($id) . '">' . h($label) . '</label>';
}

function kelva_input_text(string $name, ?string $value, string $label, int $max, string $idPrefix = '', bool $required = false): string
{
    $id = $idPrefix . $name;
    return '<div class="field">' . kelva_label($id, $label)
        . '<input class="input" type="text" id="' . h($id) . '" name="' . h($name) . '" value="' . h($value)
        . '" maxlength="' . $max . '"' . ($required ? ' required' : '') . '></div>';
}

function kelva_input_number(string $name, float|int|string|null $value, string $label, float $min, float $max, string $step = '1', string $idPrefix = ''): string
{
    $id = $idPrefix . $name;
    return '<div class="field">' . kelva_label($id, $label)
        . '<input class="input" type="number" id="' . h($id) . '" name="' . h($name) . '" value="' . h(kelva_num($value))
        . '" min="' . h(kelva_num($min)) . '" max="' . h(kelva_num($max)) . '" step="' . h($step) . '" required></div>';
}

function kelva_checkbox(string $name, bool $checked, string $label, string $idPrefix = ''): string
{
    $id = $idPrefix . $name;
    return '<div class="field field-check"><input type="hidden" name="' . h($name) . '" value="0">'
        . '<input class="check" type="checkbox" id="' . h($id) . '" name="' . h($name) . '" value="1"' . ($checked ? ' checked' : '') . '>'
        . kelva_label($id, $label) . '</div>';
}

/** @param array<int|string,string> $options value => text */
function kelva_select(string $name, int|string|null $value, string $label, array $options, string $idPrefix = ''): string
{
    $id = $idPrefix . $name;
    $html = '<div class="field">' . kelva_label($id, $label)
        . '<select class="input" id="' . h($id) . '" name="' . h($name) . '">';
    foreach ($options as $key => $text) {
        $selected = (string) $key === (string) $value ? ' selected' : '';
        $html .= '<option value="' . h($key) . '"' . $selected . '>' . h($text) . '</option>';
    }
    return $html . '</select></div>';
}

/** A POST form opening tag with the token, guarded against double submits. */
function kelva_form_open(string $action, array $extra = [], string $class = ''): string
{
    $html = '<form method="post" action="' . h($action) . '" class="' . h($class) . '" x-data="submitOnce" x-on:submit="guard">';
    $html .= kelva_token_field();
    foreach ($extra as $k => $v) {
        $html .= '<input type="hidden" name="' . h($k) . '" value="' . h($v) . '">';
    }
    return $html;
}

/**
 * A submit button; $confirm asks first through the confirmation dialog.
 * With $blocked the dialog only shows $confirm and nothing is sent.
 */
function kelva_button(string $name, string $value, string $text, string $style = 'primary', ?string $confirm = null, bool $blocked = false): string
{
    $attrs = '';
    if ($confirm !== null) {
        $attrs = ' x-data="confirmAction" x-on:click="ask" data-confirm="' . h($confirm) . '"' . ($blocked ? ' data-blocked="1"' : '');
    }
    return '<button class="btn btn-' . h($style) . '" type="submit" name="' . h($name) . '" value="' . h($value) . '"' . $attrs . '>'
        . h($text) . '</button>';
}
