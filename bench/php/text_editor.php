<?php
// The benchmark's PHP peer: what an administrator would otherwise deploy for
// the same job under php-fpm. It opens a file of the share (the named
// charset, or mb_detect_encoding's guess), converts it to UTF-8 and answers
// with its Base64 in JSON; it saves the decoded text, converted into the
// named charset, through a temporary file renamed over the target. It
// checks no login, switches to no user and does not flush what it writes
// (file_put_contents; rename), so its saves do less than the program's.
header('Content-Type: application/json; charset=UTF-8');
$act = $_REQUEST['act'] ?? '';
$path = $_REQUEST['file_path'] ?? '';
if ($path === '' || $path[0] !== '/' || strpos($path, '..') !== false) {
    echo '{ "success": false, "error_code": 5052, "error_msg": "abs path" }', "\n";
    exit;
}
$file = '/volume1' . $path;
if ($act === 'open') {
    $data = @file_get_contents($file);
    if ($data === false) {
        echo '{ "success": false, "error_code": 5034, "error_msg": "-2" }', "\n";
        exit;
    }
    $encoding = $_REQUEST['encoding'] ?? '';
    if ($encoding === '' || $encoding === 'auto') {
        $encoding = mb_detect_encoding($data, ['UTF-8', 'ISO-8859-1'], true) ?: 'ISO-8859-1';
    }
    $text = mb_convert_encoding($data, 'UTF-8', $encoding);
    echo json_encode(['success' => true, 'content' => base64_encode($text),
                      'encoding' => $encoding], JSON_UNESCAPED_SLASHES);
} elseif ($act === 'save') {
    $text = base64_decode($_POST['content'] ?? '', true);
    if ($text === false) {
        echo '{ "success": false, "error_code": 5302, "error_msg": "content" }', "\n";
        exit;
    }
    $encoding = $_POST['encoding'] ?? 'UTF-8';
    $bytes = mb_convert_encoding($text, $encoding, 'UTF-8');
    $temporary = tempnam(dirname($file), '.text_editor.');
    if ($temporary === false || file_put_contents($temporary, $bytes) !== strlen($bytes) ||
        !rename($temporary, $file)) {
        echo '{ "success": false, "error_code": 5034, "error_msg": "-161" }', "\n";
        exit;
    }
    echo '{ "success": true }', "\n";
} else {
    echo '{ "success": false, "error_code": 5302 }', "\n";
}
