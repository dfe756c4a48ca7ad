// Drives the demo editor page in headless Chromium against the demo server
// (demo/run.sh) with the real CGI program: a person opens, edits and saves
// files in several encodings, and sees the program's errors in words; a page
// of another site tries to save and to frame the editor with the user's login.
//
//   node --test tests/browser/editor.test.mjs
//
// Needs root (the demo server makes a private mount namespace), lighttpd,
// Chromium on PATH (or CHROMIUM=/path) and "npm ci" run in tests/browser.
// DEMO_CGI names the CGI program (default build/bin/txt_editor.cgi).
// A screenshot of the page is kept in tests/browser/artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '../..');
const ARTIFACTS = path.join(HERE, 'artifacts');
const CGI = path.resolve(process.env.DEMO_CGI || path.join(REPO, 'build/bin/txt_editor.cgi'));
const USER = 'demo';
const PASSWORD = randomBytes(12).toString('base64url');

// The demo server needs root; without it every test reports itself skipped.
const AS_ROOT = process.getuid() === 0;
const OPTIONS = AS_ROOT ? {} : { skip: 'needs root (the demo server makes a private mount namespace)' };

let dataDir; // the demo volume of this run is dataDir/volume1
let profileDir;
let server; // demo/run.sh
let serverOutput = '';
let baseUrl;
let context;
let page;
// Another site: a page of its own served on http://evil.example:PORT/, a
// name that Chromium resolves to the loopback address.
const ATTACKER_HOST = 'evil.example';
let attackerServer;
let attackerPort;
let attackerHtml = '';
// What Chromium said about Content-Security-Policy on the editor's page.
const cspMessages = [];

// ------------------------------------------------------------------ helpers

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

async function freeLoopbackPort() {
  const probe = net.createServer();
  await new Promise((resolve, reject) => {
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', resolve);
  });
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// Starts demo/run.sh and resolves once it says it is ready.
function startServer(port) {
  server = spawn(path.join(REPO, 'demo/run.sh'), [], {
    env: {
      ...process.env,
      DEMO_PORT: String(port),
      DEMO_DATA: dataDir,
      DEMO_PASSWORD: PASSWORD,
      DEMO_CGI: CGI,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.exited = exited;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`demo server not ready after 60 s:\n${serverOutput}`)), 60000);
    const onData = (chunk) => {
      serverOutput += chunk;
      if (serverOutput.includes('the text editor is ready at')) {
        clearTimeout(timer);
        resolve();
      }
    };
    server.stdout.setEncoding('utf8').on('data', onData);
    server.stderr.setEncoding('utf8').on('data', onData);
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`demo server exited (${code}) before it was ready:\n${serverOutput}`));
    });
  });
}

const volumePath = (virtualPath) => path.join(dataDir, 'volume1', virtualPath);

// The text in ENCODING, as glibc's iconv(1) writes it: an oracle that does not
// share code with the program.
const iconvEncode = (text, encoding) => execFileSync('iconv', ['-f', 'UTF-8', '-t', encoding], { input: text });
const iconvDecode = (bytes, encoding) =>
  execFileSync('iconv', ['-f', encoding, '-t', 'UTF-8'], { input: bytes }).toString('utf8');

// Clicks a button of the page and waits for the reply of the program.
// Returns the code on the status line (0 for success) and its text.
async function press(buttonSelector, on = page) {
  await on.click(buttonSelector);
  return statusAfterRequest(on);
}

// The status line once the request under way has its reply.
async function statusAfterRequest(on = page) {
  await on.waitForSelector('#status[data-code]', { timeout: 30000 });
  return {
    code: Number(await on.getAttribute('#status', 'data-code')),
    text: await on.textContent('#status'),
  };
}

async function openInPage(virtualPath, encoding = 'auto', on = page) {
  await on.fill('#file-path', virtualPath);
  await on.selectOption('#encoding', encoding);
  return press('#open-button', on);
}

async function saveInPage({ force = false } = {}, on = page) {
  await on.setChecked('#force-save', force);
  return press('#save-button', on);
}

// ------------------------------------------------------------ setup/teardown

before(async () => {
  if (!AS_ROOT) return;
  assert.ok(fs.existsSync(CGI), `the CGI program ${CGI} is missing: run "make build"`);
  const executablePath = process.env.CHROMIUM || findOnPath('chromium');
  assert.ok(executablePath, 'chromium not found on PATH (Debian package chromium)');

  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-demo-'));
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-chromium-'));
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  const port = await freeLoopbackPort();
  baseUrl = `http://127.0.0.1:${port}/`;
  await startServer(port);

  context = await chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    // Playwright passes --no-sandbox unless the sandbox is asked for; keep
    // Chromium's sandbox except as root, where Chromium refuses to start with it.
    chromiumSandbox: process.getuid() !== 0,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${ATTACKER_HOST} 127.0.0.1`,
    ],
    httpCredentials: { username: USER, password: PASSWORD },
    viewport: { width: 1100, height: 760 },
  });
  page = context.pages()[0] || (await context.newPage());
  page.on('console', (message) => {
    if (/Content.Security.Policy/i.test(message.text())) cspMessages.push(message.text());
  });
  await page.goto(baseUrl);

  attackerServer = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(attackerHtml);
  });
  await new Promise((resolve) => attackerServer.listen(0, '127.0.0.1', resolve));
  attackerPort = attackerServer.address().port;
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (attackerServer) await new Promise((resolve) => attackerServer.close(resolve));
  if (server && server.exitCode === null && server.signalCode === null) {
    server.kill('SIGTERM');
    await server.exited;
  }
  for (const dir of [dataDir, profileDir]) {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
});

// -------------------------------------------------------------------- tests

test('the ISO-8859-1 sample opens, is edited and is saved in ISO-8859-1', OPTIONS, async () => {
  const file = '/docs/iso-8859-1.txt';
  const original = fs.readFileSync(volumePath(file));

  const opened = await openInPage(file);
  assert.equal(opened.code, 0, opened.text);
  assert.equal(await page.textContent('#file-encoding'), 'ISO-8859-1');
  const shown = await page.inputValue('#text');
  assert.equal(shown, original.toString('latin1'));
  assert.match(shown, /crème brûlée près du château/);

  const edited = `${shown.replace('fête', 'fête foraine')}Ajouté : « ñ », ¿qué?, 5 £, ÿ, ½.\n`;
  await page.fill('#text', edited);

  // Saving onto another file that exists than the one opened needs Force.
  const other = volumePath('/docs/utf-8.txt');
  const otherBefore = fs.readFileSync(other);
  await page.fill('#file-path', '/docs/utf-8.txt');
  const refused = await saveInPage({ force: false });
  assert.equal(refused.code, 5008, refused.text);
  assert.match(refused.text, /exists/);
  assert.deepEqual(fs.readFileSync(other), otherBefore);
  assert.deepEqual(fs.readFileSync(volumePath(file)), original);

  // Onto the file opened, the version it was opened with is enough.
  await page.fill('#file-path', file);
  const saved = await saveInPage({ force: false });
  assert.equal(saved.code, 0, saved.text);
  assert.match(saved.text, /as ISO-8859-1/);
  assert.deepEqual(fs.readFileSync(volumePath(file)), Buffer.from(edited, 'latin1'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'editor-iso-8859-1-saved.png'), fullPage: true });

  // Opened again, the page shows the saved text.
  await page.fill('#text', '');
  const reopened = await openInPage(file);
  assert.equal(reopened.code, 0, reopened.text);
  assert.equal(await page.inputValue('#text'), edited);
});

test('samples in other encodings are detected, shown, edited and saved back', OPTIONS, async (t) => {
  // readAs: how the sample is stored; writtenAs: how the program stores the
  // edited text when the page saves it in the reported encoding ("UTF-16" is
  // written big-endian; the byte-order mark is part of the text and stays).
  const cases = [
    { file: '/docs/utf-8.txt', reported: 'UTF-8', readAs: 'UTF-8', writtenAs: 'UTF-8', added: 'Ещё строка — 追加 — ✓\n' },
    { file: '/docs/utf-16le.txt', reported: 'UTF-16', readAs: 'UTF-16LE', writtenAs: 'UTF-16BE', added: 'Ещё — 追加\n' },
    { file: '/docs/shift_jis.txt', reported: 'Shift_JIS', readAs: 'SHIFT_JIS', writtenAs: 'SHIFT_JIS', added: '追加の行です。\n' },
    { file: '/docs/windows-1251.txt', reported: 'windows-1251', readAs: 'WINDOWS-1251', writtenAs: 'WINDOWS-1251', added: 'Ещё одна строка.\n' },
  ];
  for (const c of cases) {
    await t.test(c.file, async () => {
      const original = fs.readFileSync(volumePath(c.file));
      const opened = await openInPage(c.file);
      assert.equal(opened.code, 0, opened.text);
      assert.equal(await page.textContent('#file-encoding'), c.reported);
      const shown = await page.inputValue('#text');
      assert.equal(shown, iconvDecode(original, c.readAs));

      const edited = shown + c.added;
      await page.fill('#text', edited);
      const saved = await saveInPage({ force: true });
      assert.equal(saved.code, 0, saved.text);
      assert.deepEqual(fs.readFileSync(volumePath(c.file)), iconvEncode(edited, c.writtenAs));

      const reopened = await openInPage(c.file);
      assert.equal(reopened.code, 0, reopened.text);
      assert.equal(await page.inputValue('#text'), edited);
    });
  }
});

// Writes a fixture file into a share, owned by the demo account like the
// share folder itself.
function writeFixture(virtualPath, bytes, mode = 0o644) {
  const file = volumePath(virtualPath);
  const owner = fs.statSync(path.dirname(file));
  fs.writeFileSync(file, bytes);
  fs.chownSync(file, owner.uid, owner.gid);
  fs.chmodSync(file, mode);
  return file;
}

test('lines that end in CR LF keep their CR LF when saved', OPTIONS, async () => {
  const file = writeFixture('/docs/crlf.txt', Buffer.from('first line\r\nsecond line\r\n'));
  const opened = await openInPage('/docs/crlf.txt', 'UTF-8');
  assert.equal(opened.code, 0, opened.text);
  assert.match(await page.textContent('#line-ends'), /CR LF/);
  await page.fill('#text', `${await page.inputValue('#text')}third line\n`);
  const saved = await saveInPage({ force: true });
  assert.equal(saved.code, 0, saved.text);
  assert.equal(fs.readFileSync(file, 'utf8'), 'first line\r\nsecond line\r\nthird line\r\n');
});

test('the keep-permission switch decides between rewriting in place and replacing the file', OPTIONS, async (t) => {
  const cases = [
    { name: 'switch on: same file, same mode', keep: true, sameFile: true },
    { name: 'switch off: replaced by a new file', keep: false, sameFile: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const file = writeFixture('/docs/keep.txt', Buffer.from('before\n'), 0o640);
      const statBefore = fs.statSync(file);
      const opened = await openInPage('/docs/keep.txt', 'UTF-8');
      assert.equal(opened.code, 0, opened.text);
      await page.fill('#text', 'after\n');
      await page.setChecked('#keep-permission', c.keep);
      const saved = await saveInPage({ force: true });
      await page.setChecked('#keep-permission', false);
      assert.equal(saved.code, 0, saved.text);
      const statAfter = fs.statSync(file);
      assert.equal(fs.readFileSync(file, 'utf8'), 'after\n');
      assert.equal(statAfter.ino === statBefore.ino, c.sameFile);
      if (c.sameFile) assert.equal(statAfter.mode & 0o7777, 0o640);
    });
  }
});

test('large files travel whole; one over 10 MiB is refused with 5617', OPTIONS, async (t) => {
  // Text of exactly SIZE bytes, with multi-byte characters across the
  // page's Base64 chunk boundaries. (A 10 MiB text works too, but Chromium
  // takes about 20 s to lay it out in the textarea on this machine.)
  const textOfSize = (size) => {
    const line = Buffer.from('Grüße — 日本語 — Привет ✓ 0123456789\n');
    const bytes = Buffer.alloc(size, 'x');
    for (let at = 0; at + line.length <= size; at += line.length) line.copy(bytes, at);
    return bytes;
  };
  const cases = [
    { name: '2 MiB: opens and saves back unchanged', size: 2 * 1024 * 1024 + 7, code: 0 },
    { name: 'one byte over 10 MiB: 5617', size: 10 * 1024 * 1024 + 1, code: 5617 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const bytes = textOfSize(c.size);
      const file = writeFixture('/docs/large.txt', bytes);
      const opened = await openInPage('/docs/large.txt', 'UTF-8');
      assert.equal(opened.code, c.code, opened.text);
      if (c.code !== 0) {
        assert.match(opened.text, /larger than 10 MiB/);
        return;
      }
      assert.equal((await page.inputValue('#text')).length, bytes.toString('utf8').length);
      const saved = await saveInPage({ force: true });
      assert.equal(saved.code, 0, saved.text);
      assert.ok(fs.readFileSync(file).equals(bytes), 'the saved file differs from the one opened');
    });
  }
});

test('errors of the program are shown with their code and meaning', OPTIONS, async (t) => {
  const cases = [
    { name: 'missing file', path: '/docs/no-such-file.txt', code: 5034, words: /result -2 \(no such file or directory\)/ },
    { name: 'unknown share', path: '/no-such-share/a.txt', code: 5052, words: /path cannot be resolved/ },
    { name: 'path leaving its share', path: '/docs/../public/read-only.txt', code: 5052, words: /path cannot be resolved/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const reply = await openInPage(c.path);
      assert.equal(reply.code, c.code, reply.text);
      assert.match(reply.text, new RegExp(`^Error ${c.code}: `));
      assert.match(reply.text, c.words);
    });
  }
});

test('characters the chosen encoding lacks: refused with 5041, dropped with Force', OPTIONS, async (t) => {
  const target = '/docs/new-latin1.txt';
  const text = 'Prix : 5 € — 日本, déjà vu.\n';
  const latin1Only = [...text].filter((ch) => ch.codePointAt(0) <= 0xff).join('');
  const cases = [
    { name: 'without Force', force: false, code: 5041, words: /cannot store/, written: null },
    { name: 'with Force', force: true, code: 0, words: /as ISO-8859-1/, written: Buffer.from(latin1Only, 'latin1') },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.fill('#file-path', target);
      await page.selectOption('#encoding', 'ISO-8859-1');
      await page.fill('#text', text);
      const reply = await saveInPage({ force: c.force });
      assert.equal(reply.code, c.code, reply.text);
      assert.match(reply.text, c.words);
      if (c.written === null) assert.equal(fs.existsSync(volumePath(target)), false);
      else assert.deepEqual(fs.readFileSync(volumePath(target)), c.written);
    });
  }
});

test('saving onto the read-only share is refused with 5025 and changes nothing', OPTIONS, async (t) => {
  const existing = '/public/read-only.txt';
  const original = fs.readFileSync(volumePath(existing));
  const opened = await openInPage(existing);
  assert.equal(opened.code, 0, opened.text);
  assert.equal(await page.inputValue('#text'), original.toString("utf8"));

  const cases = [
    { name: 'existing file', path: existing },
    { name: 'new file', path: '/public/new-file.txt' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.fill('#file-path', c.path);
      await page.fill('#text', 'changed through the editor\n');
      const reply = await saveInPage({ force: true });
      assert.equal(reply.code, 5025, reply.text);
      assert.match(reply.text, /permission denied/);
    });
  }
  assert.deepEqual(fs.readFileSync(volumePath(existing)), original);
  assert.equal(fs.existsSync(volumePath('/public/new-file.txt')), false);
  await page.screenshot({ path: path.join(ARTIFACTS, 'editor-read-only-refused.png'), fullPage: true });
});

test('a request without the account password never reaches the program', OPTIONS, async (t) => {
  const target = '/docs/intruder.txt';
  const body = new URLSearchParams({
    act: 'save',
    file_path: target,
    encoding: 'UTF-8',
    content: Buffer.from('written without a login\n').toString('base64'),
    force_save: '1',
  }).toString();
  const cases = [
    { name: 'no credentials, REMOTE_USER sent as a header', headers: { 'Remote-User': USER, 'REMOTE_USER': USER } },
    { name: 'wrong password', headers: { Authorization: `Basic ${Buffer.from(`${USER}:wrong`).toString('base64')}` } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const response = await fetch(new URL('cgi-bin/txt_editor.cgi', baseUrl), {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...c.headers },
        body,
      });
      assert.equal(response.status, 401);
      assert.equal(fs.existsSync(volumePath(target)), false);
    });
  }
});

// The text of the page's textarea typed in for real, so that the page counts
// as used (Chromium asks before leaving only a page that was).
async function typeInto(on, text) {
  await on.click('#text');
  await on.keyboard.press('Control+End');
  await on.keyboard.type(text);
}

test('two pages edit one file: the second save is told of the first and overwrites only when asked', OPTIONS, async () => {
  const file = writeFixture('/docs/shared.txt', Buffer.from('the text both opened\n'));
  const second = await context.newPage();
  try {
    await second.goto(baseUrl);
    for (const on of [page, second]) {
      const opened = await openInPage('/docs/shared.txt', 'auto', on);
      assert.equal(opened.code, 0, opened.text);
      assert.equal(await on.isVisible('#dirty-mark'), false);
    }

    // The first page saves with Ctrl+S.
    await typeInto(page, 'first edit\n');
    assert.equal(await page.isVisible('#dirty-mark'), true);
    assert.match(await page.title(), /^● /);
    await page.keyboard.press('Control+s');
    const firstSaved = await statusAfterRequest(page);
    assert.equal(firstSaved.code, 0, firstSaved.text);
    assert.equal(await page.isVisible('#dirty-mark'), false);
    const firstText = 'the text both opened\nfirst edit\n';
    assert.equal(fs.readFileSync(file, 'utf8'), firstText);

    // The second page, opened before that save, is told and offered a choice.
    await typeInto(second, 'second edit\n');
    const conflict = await saveInPage({ force: false }, second);
    assert.equal(conflict.code, 5409, conflict.text);
    assert.match(conflict.text, /changed since it was opened/);
    assert.equal(await second.isVisible('#conflict'), true);
    assert.equal(await second.isVisible('#dirty-mark'), true);
    assert.equal(fs.readFileSync(file, 'utf8'), firstText);
    await second.screenshot({ path: path.join(ARTIFACTS, 'editor-conflict.png'), fullPage: true });

    // Leaving the page with unsaved edits asks first.
    const asked = new Promise((resolve) => second.once('dialog', (dialog) => {
      resolve(dialog.type());
      dialog.dismiss();
    }));
    await second.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload');
    assert.equal(second.isClosed(), false);

    const overwritten = await press('#overwrite-button', second);
    assert.equal(overwritten.code, 0, overwritten.text);
    assert.equal(fs.readFileSync(file, 'utf8'), 'the text both opened\nsecond edit\n');
    assert.equal(await second.isVisible('#conflict'), false);

    // Now the first page is behind; it reloads and shows the second's text.
    await typeInto(page, 'lost\n');
    const behind = await saveInPage({ force: true });
    assert.equal(behind.code, 5409, behind.text);
    const reloaded = await press('#reload-button');
    assert.equal(reloaded.code, 0, reloaded.text);
    assert.equal(await page.inputValue('#text'), 'the text both opened\nsecond edit\n');
    assert.equal(await page.isVisible('#conflict'), false);
    assert.equal(await page.isVisible('#dirty-mark'), false);
  } finally {
    second.removeAllListeners('dialog');
    second.on('dialog', (dialog) => dialog.accept());
    await second.close();
  }
});

test('a file that a save would change says so before the first save and offers other readings', OPTIONS, async () => {
  // UTF-16LE with a byte-order mark is saved back big-endian.
  const file = '/docs/lossy-utf16.txt';
  writeFixture(file, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('Grüße aus Köln\n', 'utf16le')]));
  const opened = await openInPage(file);
  assert.equal(opened.code, 0, opened.text);
  assert.equal(await page.isVisible('#lossy'), true);
  assert.match(await page.textContent('#lossy-text'), /Saving will change bytes you did not edit/);
  const encodings = await page.$$eval('#reopen-list button', (buttons) => buttons.map((b) => b.dataset.encoding));
  assert.ok(encodings.length > 0 && encodings.length <= 5, String(encodings));
  await page.screenshot({ path: path.join(ARTIFACTS, 'editor-lossy-warning.png'), fullPage: true });

  // "Reopen as" opens the file in that encoding, which is then the one saved in.
  const reopened = await press(`#reopen-list button[data-encoding="${encodings[0]}"]`);
  assert.equal(reopened.code, 0, reopened.text);
  assert.equal(await page.inputValue('#encoding'), encodings[0]);

  // A file that a save gives back unchanged shows no warning.
  writeFixture('/docs/lossless.txt', Buffer.from('plain\n'));
  const plain = await openInPage('/docs/lossless.txt');
  assert.equal(plain.code, 0, plain.text);
  assert.equal(await page.isVisible('#lossy'), false);
});

test('a second opinion on the encoding: shown, reopened with one click, and saved back unchanged', OPTIONS, async () => {
  // Russian in KOI8-R, which the first detector takes for UTF-16, in which
  // the file does not come back as it was.
  const file = '/docs/koi8-r.txt';
  const text = 'Съешь же ещё этих мягких французских булок, да выпей чаю.\n';
  const bytes = iconvEncode(text, 'KOI8-R');
  writeFixture(file, bytes);
  const opened = await openInPage(file);
  assert.equal(opened.code, 0, opened.text);
  assert.notEqual(await page.inputValue('#text'), text);
  assert.equal(await page.isVisible('#suggestion'), true);
  assert.equal(await page.textContent('#suggested-encoding'), 'KOI8-R');
  assert.equal(await page.isVisible('#lossy'), true);
  assert.match(await page.textContent('#lossy-text'), /Read as KOI8-R instead, it is saved back unchanged/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'editor-suggestion.png'), fullPage: true });

  const reopened = await press('#suggestion-button');
  assert.equal(reopened.code, 0, reopened.text);
  assert.equal(await page.inputValue('#text'), text);
  assert.equal(await page.textContent('#file-encoding'), 'KOI8-R');
  assert.equal(await page.isVisible('#suggestion'), false);
  assert.equal(await page.isVisible('#lossy'), false);

  const saved = await saveInPage({ force: false });
  assert.equal(saved.code, 0, saved.text);
  assert.ok(fs.readFileSync(volumePath(file)).equals(bytes), 'the saved file differs from the original');
  await page.selectOption('#encoding', 'auto');
});

test('the page runs under its Content-Security-Policy, which the demo server sends', OPTIONS, async () => {
  const response = await page.goto(baseUrl);
  const headers = response.headers();
  assert.equal(headers['content-security-policy'], "default-src 'self'; frame-ancestors 'none'");
  assert.equal(headers['x-frame-options'], 'DENY');
  const opened = await openInPage('/docs/utf-8.txt');
  assert.equal(opened.code, 0, opened.text);
  assert.deepEqual(cspMessages, []);
});

// Chromium as driven here answers the server's login challenge only for the
// editor's own pages; a browser that holds the login for a site sends it
// along with every request to that site, whichever page makes it (as Basic
// authentication was designed to). The attacker's page gets that browser:
// its requests to the editor's server carry the login.
test("another site's page cannot save with the user's login, nor frame the editor", OPTIONS, async (t) => {
  const target = '/docs/utf-8.txt';
  const original = fs.readFileSync(volumePath(target));
  const editorOrigin = new URL(baseUrl).origin;
  const programUrl = new URL('cgi-bin/txt_editor.cgi', baseUrl).href;
  const fields = {
    act: 'save',
    file_path: target,
    encoding: 'UTF-8',
    content: Buffer.from('overwritten by another site\n').toString('base64'),
    force_save: '1',
  };
  const query = new URLSearchParams(fields).toString();
  const inputs = Object.entries(fields)
    .map(([name, value]) => `<input type="hidden" name="${name}" value="${value}">`)
    .join('');
  const cases = [
    { name: 'an image whose address saves', html: `<img src="${programUrl}?${query}">`, program: true },
    {
      name: 'a form posted into a hidden frame',
      html: `<iframe name="sink" hidden></iframe>
        <form id="f" method="post" action="${programUrl}" target="sink">${inputs}</form>
        <script>document.getElementById('f').submit();</script>`,
      program: true,
      shown: true,
    },
    { name: 'the editor in a frame', html: `<iframe id="framed" src="${baseUrl}"></iframe>`, program: false },
  ];
  const login = `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}`;
  const attacker = await context.newPage();
  await attacker.route(
    (url) => url.origin === editorOrigin,
    (route) => route.continue({ headers: { ...route.request().headers(), authorization: login } }),
  );
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        writeFixture(target, original);
        attackerHtml = `<!doctype html><title>Another site</title>${c.html}`;
        // The program's request has ended (a reply the browser may then
        // refuse to show the page: an image that is JSON).
        const ended = new Promise((resolve) => {
          const onEnd = (request) => {
            if (!request.url().startsWith(programUrl)) return;
            attacker.off('requestfinished', onEnd).off('requestfailed', onEnd);
            resolve(request);
          };
          attacker.on('requestfinished', onEnd).on('requestfailed', onEnd);
        });
        await attacker.goto(`http://${ATTACKER_HOST}:${attackerPort}/`);
        if (c.program) {
          const request = await ended;
          // The form's reply comes from the program, the login taken; the
          // image's the browser holds back from the page (it is JSON).
          if (c.shown) {
            const response = await request.response();
            assert.equal(response && response.status(), 200);
          }
        } else {
          const frameElement = await attacker.waitForSelector('#framed', { state: 'attached' });
          const frame = await frameElement.contentFrame();
          await frame.waitForLoadState('load').catch(() => {});
          await attacker.waitForTimeout(500);
          await attacker.screenshot({ path: path.join(ARTIFACTS, 'editor-framed-by-another-site.png') });
          assert.equal(await frame.$('#file-path'), null, `the editor shows in a frame of another site (${frame.url()})`);
        }
        assert.deepEqual(fs.readFileSync(volumePath(target)), original);
      });
    }
  } finally {
    await attacker.close();
  }
});
