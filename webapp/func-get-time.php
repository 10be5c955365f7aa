<?php
// The output of the controller's date command as plain text, for the clock
// in the top bar.
declare(strict_types=1);

header('Content-Type: text/plain; charset=utf-8');
header('Cache-Control: no-store');
header('X-Content-Type-Options: nosniff');
$out = @shell_exec('date 2>/dev/null');
echo is_string($out) ? $out : '';
