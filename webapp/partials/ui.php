<?php
// What every page shares below its shell: HTML escaping, reading request
// values, the session (opened only where a form needs its token, and
// closed again at once, so that a long change never holds it), the checks
// of a state-changing request (POST, the session's token, a controller
// addressed by its own address or name, same origin), the flash messages
// shown after a redirect, asset addresses, and the form controls every
// page builds its forms from.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);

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

// ---- session, token, origin, flash ----------------------------------------

const KELVA_SESSION_NAME = 'KELVASESSID';

/**
 * Opens the session (PHP locks its file until kelva_session_close). In
 * the unit tests a plain array stands in for it.
 */
function kelva_session_open(): void
{
    static $configured = false;
    if (PHP_SAPI === 'cli') {
        $_SESSION ??= [];
        return;
    }
    if (session_status() === PHP_SESSION_ACTIVE) {
        return;
    }
    if (!$configured) {
        session_name(KELVA_SESSION_NAME);
        session_set_cookie_params([
            'lifetime' => 0,
            'path' => '/',
            'httponly' => true,
            'secure' => !empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off',
            'samesite' => 'Strict',
        ]);
        ini_set('session.use_strict_mode', '1');
        ini_set('session.use_only_cookies', '1');
        $configured = true;
    }
    session_start();
}

/** Writes and unlocks the session; what was read stays in $_SESSION. */
function kelva_session_close(): void
{
    if (PHP_SAPI !== 'cli' && session_status() === PHP_SESSION_ACTIVE) {
        session_write_close();
    }
}

/** The session's form token, made on first use (which opens the session). */
function kelva_token(): string
{
    static $token = null;
    if ($token === null) {
        kelva_session_open();
        if (!isset($_SESSION['token']) || !is_string($_SESSION['token'])) {
            $_SESSION['token'] = bin2hex(random_bytes(32));
        }
        $token = $_SESSION['token'];
        kelva_session_close();
    }
    return $token;
}

function kelva_token_field(): string
{
    return '<input type="hidden" name="token" value="' . h(kelva_token()) . '">';
}

/**
 * Whether the Host header names this controller by an IP address,
 * "localhost" or its own host name. Any other name may be one whose DNS
 * an attacker's page points at the controller (DNS rebinding), and the
 * same-origin check cannot tell that apart.
 */
function kelva_trusted_host(array $server, ?string $ownName = null): bool
{
    $host = isset($server['HTTP_HOST']) && is_string($server['HTTP_HOST']) ? strtolower(trim($server['HTTP_HOST'])) : '';
    if (preg_match('/^\[([0-9a-f:.]+)\](:[0-9]{1,5})?$/D', $host, $m) === 1) {
        return filter_var($m[1], FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) !== false;
    }
    if (preg_match('/^([^:]+)(:[0-9]{1,5})?$/D', $host, $m) !== 1) {
        return false;
    }
    $name = $m[1];
    $own = strtolower($ownName ?? (string) gethostname());
    return filter_var($name, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) !== false || $name === 'localhost' || ($own !== '' && $name === $own);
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
 * Checks a state-changing request: POST, a controller addressed by its own
 * address or name, the session's token, same origin. Returns an error
 * sentence, or null when the request may go ahead; the session is closed
 * again either way.
 */
function kelva_check_post(): ?string
{
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        return 'Changes must be sent with the page\'s own form.';
    }
    if (!kelva_trusted_host($_SERVER)) {
        return 'Changes are only accepted from pages that reach the controller by its IP address or its own name. Open the page that way and try again.';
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
    kelva_session_open();
    $_SESSION['flash'][] = ['kind' => $kind === 'error' ? 'error' : 'ok', 'text' => $message];
    kelva_session_close();
}

/**
 * The messages remembered for this page view. A browser without a session
 * cookie has none, and no session is opened for it.
 *
 * @return list<array{kind:string,text:string}>
 */
function kelva_take_flash(): array
{
    if (PHP_SAPI !== 'cli' && !isset($_COOKIE[KELVA_SESSION_NAME])) {
        return [];
    }
    kelva_session_open();
    $messages = $_SESSION['flash'] ?? [];
    unset($_SESSION['flash']);
    kelva_session_close();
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

/**
 * Page-relative address of a static file, busted by the content digest
 * written when the package was assembled (by the UI version for a file
 * that has none, as in the source tree).
 *
 * @param array<string,string> $digests
 */
function kelva_asset(string $path, array $digests = KELVA_ASSET_DIGESTS): string
{
    return $path . '?v=' . rawurlencode($digests[$path] ?? KELVA_UI_VERSION);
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

/**
 * A number field. A value that lies off the grid of $step from $min (a
 * stored 10.25 in a field of tenths) gets step "any", since a browser
 * refuses to send a form whose number is off its step.
 */
function kelva_input_number(string $name, float|int|string|null $value, string $label, float $min, float $max, string $step = '1', string $idPrefix = ''): string
{
    $id = $idPrefix . $name;
    $shown = kelva_num($value);
    if ($step !== 'any' && is_numeric($shown) && (float) $step > 0) {
        $steps = ((float) $shown - $min) / (float) $step;
        if (abs($steps - round($steps)) > 1e-7) {
            $step = 'any';
        }
    }
    return '<div class="field">' . kelva_label($id, $label)
        . '<input class="input" type="number" id="' . h($id) . '" name="' . h($name) . '" value="' . h($shown)
        . '" min="' . h(kelva_num($min)) . '" max="' . h(kelva_num($max)) . '" step="' . h($step) . '" required></div>';
}

function kelva_checkbox(string $name, bool $checked, string $label, string $idPrefix = ''): string
{
    $id = $idPrefix . $name;
    return '<div class="field field-check"><input type="hidden" name="' . h($name) . '" value="0">'
        . '<input class="check" type="checkbox" id="' . h($id) . '" name="' . h($name) . '" value="1"' . ($checked ? ' checked' : '') . '>'
        . kelva_label($id, $label) . '</div>';
}

/**
 * A choice among $options. A value that is none of them (a stored value
 * the list does not offer) is shown as an extra choice after them, chosen,
 * so that a Save that did not touch the field sends it back unchanged
 * instead of the first choice; $missing gives that choice's text.
 *
 * @param array<int|string,string> $options value => text
 * @param ?callable(string):string $missing
 */
function kelva_select(string $name, int|string|null $value, string $label, array $options, string $idPrefix = '', ?callable $missing = null): string
{
    $id = $idPrefix . $name;
    $html = '<div class="field">' . kelva_label($id, $label)
        . '<select class="input" id="' . h($id) . '" name="' . h($name) . '">';
    $found = false;
    foreach ($options as $key => $text) {
        $selected = $value !== null && (string) $key === (string) $value;
        $found = $found || $selected;
        $html .= '<option value="' . h($key) . '"' . ($selected ? ' selected' : '') . '>' . h($text) . '</option>';
    }
    if ($value !== null && !$found) {
        $text = $missing !== null ? $missing((string) $value) : ((string) $value === '' ? 'Not set' : $value . ' (not in the list)');
        $html .= '<option value="' . h($value) . '" selected>' . h($text) . '</option>';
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
