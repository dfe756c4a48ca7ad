// Drives the demo editor page in headless Chromium against the demo server
// (demo/run.sh) with the real CGI program: a person opens, edits and saves
// files in several encodings, and sees the program's errors in words; a page
// of another site tries to save and to frame the editor with the user's login.
//
//   node --test tests/browser/editor.test.mjs
//
// Needs root (the demo server makes a private mount namespace), lighttpd,
// Chromium on PATH (or CHROMIUM=/path) and "npm ci" run in tests/browser.
// DEMO_CGI names the CGI program (default build/bin/txt_editor.cgi), DEMO_WWW
// the built page (default build/www); SAFETY_ROWS=1,2 runs only those rows
// of the data-safety table, EDIT_ROWS=1,2 only those of the table of edits.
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
import { fileURLToPath, pathToFileURL } from 'node:url';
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

// ------------------------------------------------------------------ the page
//
// What a person does on the page, as steps the tests share. The steps work
// on the earlier page too (a textarea and one encoding choice for open and
// save, served from DEMO_WWW), so that the data-safety table can be shown to
// fail there.

const isTextarea = async (on = page) => (await on.$('textarea#text')) !== null;

// Clicks a button of the page and waits for the reply of the program.
// Returns the code on the status line (0 for success) and its text.
async function press(buttonSelector, on = page) {
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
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

// The question the page asks (unsaved edits, a save that changes bytes the
// user did not edit), once it is asked; null when none comes.
async function question(on = page) {
  try {
    await on.waitForSelector('#ask[open]', { timeout: 30000 });
  } catch {
    return null;
  }
  return {
    title: await on.textContent('#ask-title'),
    text: await on.textContent('#ask-text'),
    answers: await on.$$eval('#ask-buttons button', (bs) => bs.map((b) => b.dataset.answer)),
  };
}

async function answer(value, on = page) {
  await on.click(`#ask-buttons button[data-answer="${value}"]`);
}

// Opens by the path field. Resolves when the reply is on the status line,
// or to { asked } when the page asks first.
async function openInPage(virtualPath, on = page) {
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
  await on.fill('#file-path', virtualPath);
  await on.click('#open-button');
  const asked = (await isTextarea(on)) ? null : await Promise.race([
    on.waitForSelector('#status[data-code]', { timeout: 30000 }).then(() => null),
    on.waitForSelector('#ask[open]', { timeout: 30000 }).then(() => true),
  ]);
  if (asked) return { asked: await question(on) };
  return statusAfterRequest(on);
}

// Reads the file on screen again in ENCODING.
async function reopenWith(encoding, on = page) {
  if (await isTextarea(on)) {
    await on.selectOption('#encoding', encoding);
    return press('#open-button', on);
  }
  await on.click('#reopen-button');
  await on.selectOption('#reopen-encoding', encoding);
  return press('#reopen-go', on);
}

// Saves; resolves to the status, or to { asked } when the page asks first.
async function saveInPage({ force = false } = {}, on = page) {
  await on.setChecked('#force-save', force);
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
  await on.click('#save-button');
  const asked = await Promise.race([
    on.waitForSelector('#status[data-code]', { timeout: 30000 }).then(() => null),
    on.waitForSelector('#ask[open]', { timeout: 30000 }).then(() => true),
  ]);
  if (asked) return { asked: await question(on) };
  return statusAfterRequest(on);
}

// Saves under another name, as a person does: "Save as…" and the name in its
// question (on the earlier page: the name in the path field, then Save).
// Resolves like saveInPage.
async function saveAsInPage(virtualPath, on = page) {
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
  if (!(await on.$('#save-as-button'))) {
    await on.fill('#file-path', virtualPath);
    await on.click('#save-button');
  } else {
    await on.click('#save-as-button');
    await nameInQuestion(virtualPath, on);
  }
  return replyOrQuestion(on);
}

// Answers the question that asks for a file name with VIRTUALPATH.
async function nameInQuestion(virtualPath, on = page) {
  await on.waitForSelector('#ask[open] #ask-input:visible', { timeout: 30000 });
  await on.fill('#ask-input', virtualPath);
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
  await answer('save', on);
}

// The reply on the status line, or { asked } when the page asks first.
async function replyOrQuestion(on = page) {
  const asked = await Promise.race([
    on.waitForSelector('#status[data-code]', { timeout: 30000 }).then(() => null),
    on.waitForSelector('#ask[open]', { timeout: 30000 }).then(() => true),
  ]);
  if (asked) return { asked: await question(on) };
  return statusAfterRequest(on);
}

// Opens PATH from the file browser, as a person does with a name that no
// path field can hold.
async function openFromList(folder, name, on = page) {
  const shares = await on.$('#breadcrumbs button:text-is("Shares")');
  if (shares) await shares.click();
  await on.waitForSelector('#breadcrumbs [aria-current]:text-is("Shares")');
  for (const part of folder.split('/').filter(Boolean)) {
    const button = on.locator('#entries button').filter({ hasText: new RegExp(`^${part}/?$`) });
    await button.click();
    await on.waitForSelector(`#breadcrumbs [aria-current]:text-is("${part}")`);
  }
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
  await on.locator('#entries a').filter({ hasText: name.split('\n')[0] }).first().click();
  const reply = await replyOrQuestion(on);
  if (!reply.asked) return reply;
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
  await answer('discard', on);
  return statusAfterRequest(on);
}

// The text on screen, lines joined with LF.
async function shownText(on = page) {
  if (await isTextarea(on)) return on.inputValue('#text');
  return on.$eval('#editor', (host) => host.textEditor.text());
}

// Types TEXT at the end (or the start) of the text, as a person does.
async function typeInto(text, { at = 'end' } = {}, on = page) {
  await on.click((await isTextarea(on)) ? '#text' : '#editor .cm-content');
  await on.keyboard.press(at === 'end' ? 'Control+End' : 'Control+Home');
  await on.keyboard.type(text);
}

// Selects all of the text and types TEXT over it.
async function replaceText(text, on = page) {
  if (await isTextarea(on)) {
    await on.fill('#text', text);
    return;
  }
  await on.click('#editor .cm-content');
  await on.keyboard.press('Control+a');
  await on.keyboard.press('Delete');
  await on.$eval('#editor', (host, t) => {
    const { view } = host.textEditor;
    view.dispatch({ changes: { from: 0, insert: t } });
  }, text);
}

const readEncoding = (on = page) => on.textContent('#file-encoding');
const shot = (name, on = page) => on.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });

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

// Writes a fixture file into a share, owned by the demo account like the
// share folder itself.
function writeFixture(virtualPath, bytes, mode = 0o644) {
  const file = volumePath(virtualPath);
  const owner = fs.statSync(path.join(dataDir, 'volume1', virtualPath.split('/')[1]));
  if (!fs.existsSync(path.dirname(file))) {
    fs.mkdirSync(path.dirname(file));
    fs.chownSync(path.dirname(file), owner.uid, owner.gid);
  }
  fs.writeFileSync(file, bytes);
  fs.chownSync(file, owner.uid, owner.gid);
  fs.chmodSync(file, mode);
  return file;
}

// Makes the symbolic link LINK (a path in a share) lead to TARGET (relative
// to the link's folder), owned like writeFixture's files.
function linkFixture(link, target) {
  const file = volumePath(link);
  const owner = fs.statSync(path.join(dataDir, 'volume1', link.split('/')[1]));
  fs.rmSync(file, { force: true });
  fs.symlinkSync(target, file);
  fs.lchownSync(file, owner.uid, owner.gid);
  return file;
}

// Opens PATH from a clean state: edits of the step before are dropped.
async function openClean(virtualPath, on = page) {
  if (await on.isVisible('#ask[open]')) await answer('cancel', on);
  const reply = await openInPage(virtualPath, on);
  if (!reply.asked) return reply;
  await on.$eval('#status', (status) => status.removeAttribute('data-code'));
  await answer('discard', on);
  return statusAfterRequest(on);
}

test('samples in several encodings open, and an edit changes only the bytes it touched', OPTIONS, async (t) => {
  // readAs: how the sample is stored (glibc's name); bom: its byte-order mark.
  const cases = [
    { file: '/docs/iso-8859-1.txt', readAs: 'ISO-8859-1', bom: [], added: 'Ajouté : « ñ », ¿qué?, 5 £, ÿ, ½.\n' },
    { file: '/docs/utf-8.txt', readAs: 'UTF-8', bom: [], added: 'Ещё строка — 追加 — ✓\n' },
    { file: '/docs/utf-16le.txt', readAs: 'UTF-16LE', bom: [0xff, 0xfe], added: 'Ещё — 追加\n' },
    { file: '/docs/shift_jis.txt', readAs: 'SHIFT_JIS', bom: [], added: '追加の行です。\n' },
    { file: '/docs/windows-1251.txt', readAs: 'WINDOWS-1251', bom: [], added: 'Ещё одна строка.\n' },
  ];
  for (const c of cases) {
    await t.test(c.file, async () => {
      const original = fs.readFileSync(volumePath(c.file));
      const opened = await openClean(c.file);
      assert.equal(opened.code, 0, opened.text);
      const shown = await shownText();
      assert.equal(shown, iconvDecode(original.subarray(c.bom.length), c.readAs));
      await typeInto(c.added);
      const saved = await saveInPage();
      assert.equal(saved.code, 0, saved.text);
      const expected = Buffer.concat([Buffer.from(c.bom), iconvEncode(shown + c.added, c.readAs)]);
      assert.deepEqual(fs.readFileSync(volumePath(c.file)), expected);
      const reopened = await openClean(c.file);
      assert.equal(reopened.code, 0, reopened.text);
      assert.equal(await shownText(), shown + c.added);
    });
  }
  await shot('editor-saved');
});

test('saving under the name of another file that exists asks first; the file opened needs only its version', OPTIONS, async () => {
  const file = writeFixture('/docs/first.txt', Buffer.from('first\n'));
  const other = writeFixture('/docs/second.txt', Buffer.from('second\n'));
  assert.equal((await openClean('/docs/first.txt')).code, 0);
  await typeInto('more\n');
  const asked = await saveAsInPage('/docs/second.txt');
  assert.ok(asked.asked, `saved over another file without asking: ${asked.text}`);
  assert.match(asked.asked.text, /second\.txt exists/);
  await answer('cancel');
  assert.equal(fs.readFileSync(other, 'utf8'), 'second\n');
  const saved = await saveInPage();
  assert.equal(saved.code, 0, saved.text);
  assert.equal(fs.readFileSync(file, 'utf8'), 'first\nmore\n');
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
      const opened = await openClean('/docs/keep.txt');
      assert.equal(opened.code, 0, opened.text);
      await replaceText('after\n');
      await page.setChecked('#keep-permission', c.keep);
      const saved = await saveInPage();
      await page.setChecked('#keep-permission', false);
      assert.equal(saved.code, 0, saved.text);
      const statAfter = fs.statSync(file);
      assert.equal(fs.readFileSync(file, 'utf8'), 'after\n');
      assert.equal(statAfter.ino === statBefore.ino, c.sameFile);
      if (c.sameFile) assert.equal(statAfter.mode & 0o7777, 0o640);
    });
  }
});

// Text of exactly SIZE bytes, with multi-byte characters across the page's
// Base64 chunk boundaries.
function textOfSize(size) {
  const line = Buffer.from('Grüße — 日本語 — Привет ✓ 0123456789\n');
  const bytes = Buffer.alloc(size, 'x');
  for (let at = 0; at + line.length <= size; at += line.length) line.copy(bytes, at);
  return bytes;
}

test('large files travel whole; one over 10 MiB is refused with 5617', OPTIONS, async (t) => {
  const cases = [
    { name: '9 MiB: opens and saves back unchanged', size: 9 * 1024 * 1024 + 7, code: 0 },
    { name: 'one byte over 10 MiB: 5617', size: 10 * 1024 * 1024 + 1, code: 5617 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const bytes = textOfSize(c.size);
      const file = writeFixture('/docs/large.txt', bytes);
      const opened = await openClean('/docs/large.txt');
      assert.equal(opened.code, c.code, opened.text);
      if (c.code !== 0) {
        assert.match(opened.text, /larger than 10 MiB/);
        return;
      }
      assert.equal((await shownText()).length, bytes.toString('utf8').length);
      await typeInto('!');
      await page.keyboard.press('Backspace');
      const saved = await saveInPage();
      assert.equal(saved.code, 0, saved.text);
      assert.ok(fs.readFileSync(file).equals(bytes), 'the saved file differs from the one opened');
    });
  }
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

test('two pages edit one file: the second save is told of the first and overwrites only when asked', OPTIONS, async () => {
  const file = writeFixture('/docs/shared.txt', Buffer.from('the text both opened\n'));
  const second = await context.newPage();
  try {
    await second.goto(baseUrl);
    for (const on of [page, second]) {
      const opened = await openClean('/docs/shared.txt', on);
      assert.equal(opened.code, 0, opened.text);
      assert.equal(await on.isVisible('#dirty-mark'), false);
    }

    // The first page saves with Ctrl+S.
    await typeInto('first edit\n', {}, page);
    assert.equal(await page.isVisible('#dirty-mark'), true);
    assert.match(await page.title(), /^● /);
    await page.$eval('#status', (status) => status.removeAttribute('data-code'));
    await page.keyboard.press('Control+s');
    const firstSaved = await statusAfterRequest(page);
    assert.equal(firstSaved.code, 0, firstSaved.text);
    assert.equal(await page.isVisible('#dirty-mark'), false);
    const firstText = 'the text both opened\nfirst edit\n';
    assert.equal(fs.readFileSync(file, 'utf8'), firstText);

    // The second page, opened before that save, is told and offered a choice.
    await typeInto('second edit\n', {}, second);
    const conflict = await saveInPage({ force: false }, second);
    assert.equal(conflict.code, 5409, conflict.text);
    assert.match(conflict.text, /changed since it was opened/);
    assert.equal(await second.isVisible('#conflict'), true);
    assert.equal(await second.isVisible('#dirty-mark'), true);
    assert.equal(fs.readFileSync(file, 'utf8'), firstText);
    await shot('editor-conflict', second);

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
    await typeInto('lost\n', {}, page);
    const behind = await saveInPage({ force: false });
    assert.equal(behind.code, 5409, behind.text);
    const reloaded = await press('#reload-button');
    assert.equal(reloaded.code, 0, reloaded.text);
    assert.equal(await shownText(), 'the text both opened\nsecond edit\n');
    assert.equal(await page.isVisible('#conflict'), false);
    assert.equal(await page.isVisible('#dirty-mark'), false);
  } finally {
    second.removeAllListeners('dialog');
    second.on('dialog', (dialog) => dialog.accept());
    await second.close();
  }
});

test('a second opinion on the encoding: shown, reopened with one click, and saved back unchanged', OPTIONS, async () => {
  // Russian in KOI8-R, which the first detector takes for another encoding,
  // in which the file does not come back as it was.
  const file = '/docs/koi8-r.txt';
  const text = 'Съешь же ещё этих мягких французских булок, да выпей чаю.\n';
  const bytes = iconvEncode(text, 'KOI8-R');
  writeFixture(file, bytes);
  const opened = await openClean(file);
  assert.equal(opened.code, 0, opened.text);
  assert.notEqual(await shownText(), text);
  assert.equal(await page.isVisible('#lossy'), true);
  assert.match(await page.textContent('#lossy-text'), /Read as KOI8-R instead, it is saved back unchanged/);
  await shot('editor-suggestion');

  const reopened = await press('#reopen-list button[data-encoding="KOI8-R"]');
  assert.equal(reopened.code, 0, reopened.text);
  assert.equal(await shownText(), text);
  assert.match(await readEncoding(), /^KOI8-R/);
  assert.equal(await page.isVisible('#lossy'), false);

  const saved = await saveInPage();
  assert.equal(saved.code, 0, saved.text);
  assert.ok(fs.readFileSync(volumePath(file)).equals(bytes), 'the saved file differs from the original');
});

// The page never drops, damages or silently changes a user's text: one step
// per way it used to. Each step works as a person would, and checks the file
// on the volume as well as the screen.
const SAFETY_ROWS = [
  {
    row: 1,
    name: 'opening another file with unsaved edits asks first: save, drop, or cancel',
    async steps() {
      writeFixture('/docs/row1-a.txt', Buffer.from('The first file of this step.\n'));
      writeFixture('/docs/row1-b.txt', Buffer.from('The second file of this step.\n'));
      assert.equal((await openClean('/docs/row1-a.txt')).code, 0);
      await typeInto('edited\n');
      const first = await openInPage('/docs/row1-b.txt');
      assert.ok(first.asked, `the page opened the other file without asking: ${first.text}`);
      assert.deepEqual(first.asked.answers, ['save', 'discard', 'cancel']);
      await shot('editor-unsaved-question');
      await answer('cancel');
      assert.equal(await shownText(), 'The first file of this step.\nedited\n');
      assert.equal(await page.isVisible('#dirty-mark'), true);
      // Save them: the edits are stored, then the other file opens.
      const second = await openInPage('/docs/row1-b.txt');
      assert.ok(second.asked);
      await page.$eval('#status', (status) => status.removeAttribute('data-code'));
      await answer('save');
      await page.waitForFunction(() => document.getElementById('file-path').value === '/docs/row1-b.txt'
        && document.getElementById('status').dataset.code === '0' && /Opened/.test(document.getElementById('status').textContent));
      assert.equal(fs.readFileSync(volumePath('/docs/row1-a.txt'), 'utf8'), 'The first file of this step.\nedited\n');
      assert.equal(await shownText(), 'The second file of this step.\n');
      // "Reopen with encoding" asks too.
      await typeInto('x');
      await page.click('#reopen-button');
      await page.selectOption('#reopen-encoding', 'ISO-8859-1');
      await page.click('#reopen-go');
      assert.ok(await question(), 'reopening dropped the edits without asking');
      await answer('cancel');
      assert.equal(await shownText(), 'The second file of this step.\nx');
      // A file picked in Files while the save is on its way does not take the
      // place of the file being saved: what is on screen is what Save writes.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/cgi-bin/txt_editor.cgi', async (route) => {
        if (/(^|&)act=save(&|$)/.test(route.request().postData() || '')) await held;
        await route.continue();
      });
      try {
        await page.click('#save-button');
        await page.click('#entries a:text-is("row1-a.txt")');
        // The page says to wait (or, asked, a user who is saving them anyway
        // drops the edits).
        const asked = await Promise.race([
          page.waitForSelector('#ask[open]', { timeout: 30000 }).then(() => true),
          page.waitForFunction(() => /^Wait/.test(document.getElementById('status').textContent), null, { timeout: 30000 }).then(() => false),
        ]);
        if (asked) await answer('discard');
        await page.waitForFunction(() => !/^Opening/.test(document.getElementById('status').textContent));
        release();
        await page.waitForFunction(() => /^Saved /.test(document.getElementById('status').textContent));
      } finally {
        release();
        await page.unroute('**/cgi-bin/txt_editor.cgi');
      }
      assert.equal(fs.readFileSync(volumePath('/docs/row1-b.txt'), 'utf8'), 'The second file of this step.\nx');
      const onScreen = await shownText();
      await typeInto('y');
      const again = await saveInPage();
      assert.equal(again.code, 0, again.text);
      assert.equal(fs.readFileSync(volumePath(await page.inputValue('#file-path')), 'utf8'), `${onScreen}y`);
    },
  },
  {
    row: 2,
    name: 'an encoding chosen for one file is not used for the next; a chosen reading says so',
    async steps() {
      const next = '/docs/row2-next.txt';
      const nextText = 'Ce fichier est enregistré en UTF-8 : déjà vu.\n';
      writeFixture(next, Buffer.from(nextText));
      assert.equal((await openClean('/docs/utf-8.txt')).code, 0);
      const chosen = await reopenWith('KOI8-R');
      assert.equal(chosen.code, 0, chosen.text);
      const opened = await openClean(next);
      assert.equal(opened.code, 0, opened.text);
      assert.equal(await shownText(), nextText);
      assert.equal(await readEncoding(), 'UTF-8');
      // A reading chosen by the user says so.
      assert.equal((await reopenWith('KOI8-R')).code, 0);
      assert.match(await readEncoding(), /KOI8-R \(chosen\)/);
      assert.match(await page.textContent('#status'), /as you chose/);
    },
  },
  {
    row: 3,
    name: 'the first save that changes bytes beyond the edit asks, naming what changes',
    async steps() {
      const file = '/docs/row3.txt';
      const bytes = iconvEncode('日本語の文章：漢字、ひらがな。\n', 'SHIFT_JIS');
      writeFixture(file, bytes);
      assert.equal((await openClean(file)).code, 0);
      const misread = await reopenWith('UTF-8');
      assert.equal(misread.code, 0, misread.text);
      assert.equal(await page.isVisible('#lossy'), true);
      await typeInto('edit\n');
      const reply = await saveInPage();
      assert.ok(reply.asked, `saved without asking: ${reply.text}`);
      assert.match(reply.asked.text, /change bytes you did not edit/);
      await shot('editor-lossy-question');
      await answer('cancel');
      assert.deepEqual(fs.readFileSync(volumePath(file)), bytes);
      assert.equal(await page.isVisible('#dirty-mark'), true);
      // Another save encoding does not bring back what the reading dropped.
      await page.selectOption('#save-encoding', 'Shift_JIS');
      const other = await saveInPage();
      assert.ok(other.asked, `saved as Shift_JIS without asking: ${other.text}`);
      await answer('cancel');
      assert.deepEqual(fs.readFileSync(volumePath(file)), bytes);
    },
  },
  {
    row: 4,
    name: 'a forced save that drops characters shows the stored text and names them; Force is for one save',
    async steps() {
      const latin1 = 'À la fête d\'été, le garçon a mangé une crème brûlée près du château.\n';
      const file = writeFixture('/docs/row4.txt', Buffer.from(latin1, 'latin1'));
      writeFixture('/docs/row4-other.txt', Buffer.from('another file\n'));
      assert.equal((await openClean('/docs/row4.txt')).code, 0);
      assert.match(await readEncoding(), /ISO-8859-1|windows-1252/);
      await typeInto('5 日本\n');
      const refused = await saveInPage();
      assert.equal(refused.code, 5041, refused.text);
      assert.match(refused.text, /cannot store/);
      // The file is read back after the save; a file picked in Files
      // meanwhile does not get that text.
      let seen;
      const readBack = new Promise((resolve) => { seen = resolve; });
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let holding = true;
      await page.route('**/cgi-bin/txt_editor.cgi', async (route) => {
        if (holding && /(^|&)act=open(&|$)/.test(route.request().postData() || '')) {
          holding = false;
          seen();
          await held;
        }
        await route.continue();
      });
      let forced;
      try {
        await page.setChecked('#force-save', true);
        await page.$eval('#status', (status) => status.removeAttribute('data-code'));
        await page.click('#save-button');
        await readBack;
        await page.click('#entries a:text-is("row4-other.txt")');
        await page.waitForFunction(() => /^(Wait|Opened)/.test(document.getElementById('status').textContent));
        release();
        forced = await statusAfterRequest();
      } finally {
        release();
        await page.unroute('**/cgi-bin/txt_editor.cgi');
      }
      assert.equal(forced.code, 0, forced.text);
      assert.equal(await page.inputValue('#file-path'), '/docs/row4.txt');
      const stored = fs.readFileSync(file);
      assert.ok(!stored.includes(Buffer.from('日')), 'the file holds characters its encoding lacks');
      await page.waitForSelector('#dropped', { state: 'visible', timeout: 5000 }).catch(() => {});
      assert.equal(await shownText(), `${latin1}5 \n`, 'the page shows text the file lacks');
      assert.match(await page.textContent('#dropped'), /dropped 2 characters.*“日”, “本”/s);
      assert.equal(await page.isChecked('#force-save'), false, 'Force stays ticked for the next save');
      await shot('editor-forced-save');
    },
  },
  {
    row: 6,
    name: 'UTF-16LE without a byte-order mark saves back byte for byte, its byte order shown',
    async steps() {
      const bytes = Buffer.from('This file is stored in UTF-16LE, without a byte-order mark.\nΕλληνικά, русский, 日本語.\n', 'utf16le');
      const file = writeFixture('/docs/row6.txt', bytes);
      const opened = await openClean('/docs/row6.txt');
      assert.equal(opened.code, 0, opened.text);
      assert.equal(await page.isVisible('#lossy'), false, 'a false "will change bytes" warning');
      await typeInto('x');
      await page.keyboard.press('Backspace');
      const saved = await saveInPage();
      assert.equal(saved.code, 0, saved.text);
      assert.deepEqual(fs.readFileSync(file), bytes);
      assert.equal(await page.inputValue('#save-encoding'), 'UTF-16LE');
      assert.equal(await page.isChecked('#bom'), false);
      await shot('editor-utf16le-properties');
    },
  },
  {
    row: 7,
    name: 'the byte-order mark is a file property: typing at the start goes after it',
    async steps() {
      const file = writeFixture('/docs/row7.txt', Buffer.from('\ufeffbody\n'));
      assert.equal((await openClean('/docs/row7.txt')).code, 0);
      assert.equal(await page.isChecked('#bom'), true);
      assert.equal(await shownText(), 'body\n');
      await typeInto('# ', { at: 'start' });
      assert.equal((await saveInPage()).code, 0);
      assert.deepEqual(fs.readFileSync(file), Buffer.from('\ufeff# body\n'));
    },
  },
  {
    row: 13,
    name: 'line ends are kept as they were: mixed, CR LF and CR alone',
    async steps() {
      const cases = [
        { bytes: 'one\r\ntwo\nthree\r\n', style: 'mixed', saved: 'one\r\ntwo\nthree\r\nfour' },
        { bytes: 'one\r\ntwo\r\n', style: 'CRLF', saved: 'one\r\ntwo\r\nfour\r\nfive' },
        { bytes: 'one\rtwo\r', style: 'CR', saved: 'one\rtwo\rfour\rfive' },
      ];
      for (const c of cases) {
        const file = writeFixture('/docs/row13.txt', Buffer.from(c.bytes));
        assert.equal((await openClean('/docs/row13.txt')).code, 0);
        assert.equal(await page.inputValue('#line-ends'), c.style);
        await typeInto(c.style === 'mixed' ? 'four' : 'four');
        if (c.style !== 'mixed') {
          await page.keyboard.press('Enter');
          await page.keyboard.type('five');
        }
        assert.equal((await saveInPage()).code, 0);
        assert.equal(fs.readFileSync(file, 'utf8'), c.saved);
      }
      // Chosen in the status bar, one style for every line.
      await page.selectOption('#line-ends', 'LF');
      assert.equal((await saveInPage()).code, 0);
      assert.equal(fs.readFileSync(volumePath('/docs/row13.txt'), 'utf8'), 'one\ntwo\nfour\nfive');
    },
  },
  {
    row: 14,
    name: 'a fresh page names no file; a new text is saved only under a name the user gives',
    async steps() {
      const fresh = await context.newPage();
      try {
        await fresh.goto(baseUrl);
        assert.equal(await fresh.inputValue('#file-path'), '');
        await fresh.click('#editor .cm-content');
        await fresh.keyboard.type('a note\n');
        await fresh.setChecked('#force-save', true);
        await fresh.click('#save-button');
        await nameInQuestion('/docs/row14-note.txt', fresh);
        const saved = await statusAfterRequest(fresh);
        assert.equal(saved.code, 0, saved.text);
        assert.equal(fs.readFileSync(volumePath('/docs/row14-note.txt'), 'utf8'), 'a note\n');
      } finally {
        await fresh.close();
      }
    },
  },
  {
    row: 5,
    name: 'a character the encoding lacks is named with its line and column; plain ASCII saves as UTF-8',
    async steps() {
      const ascii = writeFixture('/docs/row5-ascii.txt', Buffer.from('plain ascii\n'));
      assert.equal((await openClean('/docs/row5-ascii.txt')).code, 0);
      assert.equal(await page.inputValue('#save-encoding'), 'UTF-8');
      await typeInto('5 €\n');
      assert.equal((await saveInPage()).code, 0);
      assert.equal(fs.readFileSync(ascii, 'utf8'), 'plain ascii\n5 €\n');
      // Chosen on purpose, ISO-8859-1 cannot hold "€": named, with a way out.
      await page.selectOption('#save-encoding', 'ISO-8859-1');
      await typeInto('more');
      const refused = await saveInPage();
      assert.equal(refused.code, 5041, refused.text);
      assert.match(await page.textContent('#dropped'), /“€” at line 2, column 3/);
      const utf8 = await press('#save-utf8-button');
      assert.equal(utf8.code, 0, utf8.text);
      assert.equal(fs.readFileSync(ascii, 'utf8'), 'plain ascii\n5 €\nmore');
      // Mixed line ends keep a CR alone inside its line: the place is named
      // as the editor numbers its lines, and the cursor goes there.
      const latin1 = 'À la fête d\'été, le garçon a mangé une crème brûlée.\r\nun\rdeux\n';
      writeFixture('/docs/row5-mixed.txt', Buffer.from(latin1, 'latin1'));
      assert.equal((await openClean('/docs/row5-mixed.txt')).code, 0);
      assert.equal(await page.inputValue('#line-ends'), 'mixed');
      await typeInto('ok 日');
      assert.equal((await saveInPage()).code, 5041);
      assert.match(await page.textContent('#dropped'), /“日” at line 3, column 4/);
      assert.equal(await cursorText(), 'Ln 3, Col 4');
    },
  },
  {
    row: 8,
    name: 'a binary file opens read-only with a warning; the user can insist',
    async steps() {
      const png = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489', 'hex');
      writeFixture('/docs/row8.txt', png);
      assert.equal((await openClean('/docs/row8.txt')).code, 0);
      assert.equal(await page.isVisible('#binary'), true);
      assert.equal(await page.isDisabled('#save-button'), true);
      await page.click('#binary-edit-button');
      assert.equal(await page.isDisabled('#save-button'), false);
    },
  },
  {
    row: 9,
    name: 'a save that makes the file too large to open again asks first',
    async steps() {
      const file = writeFixture('/docs/row9.txt', textOfSize(10 * 1024 * 1024 - 4));
      assert.equal((await openClean('/docs/row9.txt')).code, 0);
      await typeInto('13 more bytes');
      const reply = await saveInPage();
      assert.ok(reply.asked, 'saved without a word');
      assert.match(reply.asked.text, /larger than 10 MiB/);
      await answer('cancel');
      assert.equal(fs.statSync(file).size, 10 * 1024 * 1024 - 4);
    },
  },
  {
    row: 10,
    name: 'a file of the read-only share says so on open and Save is disabled',
    async steps() {
      assert.equal((await openClean('/public/read-only.txt')).code, 0);
      assert.equal(await page.isVisible('#read-only'), true);
      assert.equal(await page.isDisabled('#save-button'), true);
      // Saved as another file, the text goes there (and the share refuses it).
      const refused = await saveAsInPage('/public/new-file.txt');
      assert.equal(refused.code, 5025, refused.text);
      assert.match(refused.text, /Permission denied/);
    },
  },
  {
    row: 11,
    name: 'errors are in words, with what to do next; a 401 keeps the text',
    async steps() {
      const cases = [
        { path: '/docs/no-such-file.txt', code: 5034, words: /does not exist: check the name/ },
        { path: '/no-such-share/a.txt', code: 5052, words: /\/share\/folder\/file/ },
        { path: '/docs/../public/read-only.txt', code: 5052, words: /cannot be resolved/ },
        { path: '/docs', code: 5034, words: /folder|not a regular file/ },
        { path: '/docs/row11-large.txt', code: 5617, words: /larger than 10 MiB.*: edit it with a program/ },
      ];
      writeFixture('/docs/row11-large.txt', textOfSize(10 * 1024 * 1024 + 1));
      for (const c of cases) {
        const reply = await openClean(c.path);
        assert.equal(reply.code, c.code, reply.text);
        assert.match(reply.text, c.words);
        assert.doesNotMatch(reply.text, /^Error|result -\d+ \(/);
      }
      writeFixture('/docs/row11.txt', Buffer.from('kept\n'));
      assert.equal((await openClean('/docs/row11.txt')).code, 0);
      await typeInto('typed\n');
      await page.route('**/cgi-bin/txt_editor.cgi', (route) => route.fulfill({ status: 401, body: 'Unauthorized' }));
      try {
        await page.click('#save-button');
        await page.waitForFunction(() => /sign in again/.test(document.getElementById('status').textContent));
      } finally {
        await page.unroute('**/cgi-bin/txt_editor.cgi');
      }
      assert.equal(await shownText(), 'kept\ntyped\n');
      assert.equal(await page.isVisible('#dirty-mark'), true);
    },
  },
  {
    row: 12,
    name: 'each open resets the reading and the scroll position; a failed one leaves the file on screen',
    async steps() {
      writeFixture('/docs/row12.txt', Buffer.from('ligne é\n'.repeat(400)));
      assert.equal((await openClean('/docs/row12.txt')).code, 0);
      await reopenWith('ISO-8859-1');
      await page.$eval('#editor', (host) => { host.textEditor.view.scrollDOM.scrollTop = 3000; });
      const failed = await openClean('/docs/row12-missing.txt');
      assert.equal(failed.code, 5034);
      assert.equal(await readEncoding(), 'ISO-8859-1 (chosen)');
      assert.match(await page.title(), /^row12\.txt – /);
      assert.equal((await openClean('/docs/row12.txt')).code, 0);
      assert.equal(await readEncoding(), 'UTF-8');
      assert.equal(await page.$eval('#editor', (host) => host.textEditor.view.scrollDOM.scrollTop), 0);
    },
  },
  {
    row: 15,
    name: 'a path that is a symbolic link says so; a save writes the file it points to and keeps the link',
    async steps() {
      const target = writeFixture('/docs/real/row15.txt', Buffer.from('linked text\n'));
      const link = linkFixture('/docs/row15-link.txt', 'real/row15.txt');
      const opened = await openClean('/docs/row15-link.txt');
      assert.equal(opened.code, 0, opened.text);
      assert.equal(await shownText(), 'linked text\n');
      assert.equal(await page.isVisible('#link'), true, 'no word that the path is a link');
      assert.match(await page.textContent('#link'), /symbolic link: saving writes the file it points to/);
      await shot('editor-link');
      for (const added of ['first\n', 'second\n']) {
        await typeInto(added);
        const saved = await saveInPage();
        assert.equal(saved.code, 0, saved.text);
      }
      assert.equal(fs.lstatSync(link).isSymbolicLink(), true, 'the save replaced the link');
      assert.equal(fs.readlinkSync(link), 'real/row15.txt');
      assert.equal(fs.readFileSync(target, 'utf8'), 'linked text\nfirst\nsecond\n');
      assert.equal(await page.isVisible('#link'), true);
    },
  },
  {
    row: 16,
    name: '"overwrite" on a symbolic link asks first, naming that the link becomes a regular file',
    async steps() {
      const target = writeFixture('/docs/real/row16.txt', Buffer.from('linked text\n'));
      const link = linkFixture('/docs/row16-link.txt', 'real/row16.txt');
      assert.equal((await openClean('/docs/row16-link.txt')).code, 0);
      await typeInto('mine\n');
      fs.writeFileSync(target, 'changed elsewhere\n');
      const conflict = await saveInPage();
      assert.equal(conflict.code, 5409, conflict.text);
      await page.click('#overwrite-button');
      const asked = await question();
      assert.ok(asked, 'the link was replaced without asking');
      assert.match(asked.text, /symbolic link.*regular file/s);
      assert.deepEqual(asked.answers, ['save', 'cancel']);
      await shot('editor-link-overwrite-question');
      await answer('cancel');
      assert.equal(fs.lstatSync(link).isSymbolicLink(), true);
      assert.equal(fs.readFileSync(target, 'utf8'), 'changed elsewhere\n');
      assert.equal(await shownText(), 'linked text\nmine\n');
      assert.equal(await page.isVisible('#dirty-mark'), true);
      // Said yes to, the link becomes a file with the text; its target keeps its own.
      await page.click('#overwrite-button');
      assert.ok(await question());
      await page.$eval('#status', (status) => status.removeAttribute('data-code'));
      await answer('save');
      const saved = await statusAfterRequest();
      assert.equal(saved.code, 0, saved.text);
      assert.equal(fs.lstatSync(link).isFile(), true);
      assert.equal(fs.readFileSync(link, 'utf8'), 'linked text\nmine\n');
      assert.equal(fs.readFileSync(target, 'utf8'), 'changed elsewhere\n');
      assert.equal(await page.isVisible('#link'), false);
    },
  },
  {
    row: 17,
    name: 'a failed save says why in words; the edit stays on screen, and the next save stores it',
    async steps() {
      const file = writeFixture('/docs/row17.txt', Buffer.from('kept on the volume\n'));
      assert.equal((await openClean('/docs/row17.txt')).code, 0);
      await typeInto('typed\n');
      // The program's replies to a save whose write failed: with details=1
      // they say why, without it they are the plain code.
      const cases = [
        {
          plain: '{ "success": false, "error_code": 5034, "error_msg": "-161" }',
          reason: ', "reason": "no space", "step": "write"',
          words: /^The volume is full: free some space, then save again\. It failed while writing the text\. \(error 5034, result -161\)$/,
        },
        {
          plain: '{ "success": false, "error_code": 5045 }',
          reason: ', "reason": "quota"',
          words: /^The quota of your account is exceeded: free some space, then save again\. \(error 5045\)$/,
        },
        // A reason the page has no words for keeps the words of the code.
        {
          plain: '{ "success": false, "error_code": 5034, "error_msg": "-161" }',
          reason: ', "reason": "other"',
          words: /^An operation of the server failed: .*\(error 5034, result -161\)$/,
        },
      ];
      for (const c of cases) {
        await page.route('**/cgi-bin/txt_editor.cgi', async (route) => {
          const body = route.request().postData() || '';
          if (!/(^|&)act=save(&|$)/.test(body)) return route.continue();
          const details = /(^|&)details=1(&|$)/.test(body);
          return route.fulfill({
            status: 200,
            contentType: 'application/json',
            body: details ? `${c.plain.slice(0, -2)}${c.reason} }\n` : `${c.plain}\n`,
          });
        });
        try {
          const refused = await saveInPage();
          assert.equal(refused.code, JSON.parse(c.plain).error_code, refused.text);
          assert.match(refused.text, c.words);
        } finally {
          await page.unroute('**/cgi-bin/txt_editor.cgi');
        }
        if (c === cases[0]) await shot('editor-save-failed-reason');
        assert.equal(await shownText(), 'kept on the volume\ntyped\n');
        assert.equal(await page.isVisible('#dirty-mark'), true);
        assert.equal(fs.readFileSync(file, 'utf8'), 'kept on the volume\n');
      }
      const saved = await saveInPage();
      assert.equal(saved.code, 0, saved.text);
      assert.equal(fs.readFileSync(file, 'utf8'), 'kept on the volume\ntyped\n');
      assert.equal(await page.isVisible('#dirty-mark'), false);
    },
  },
];

test('the page never drops or silently changes a text (one step per row)', OPTIONS, async (t) => {
  const only = process.env.SAFETY_ROWS ? process.env.SAFETY_ROWS.split(',').map(Number) : null;
  for (const r of SAFETY_ROWS) {
    if (only && !only.includes(r.row)) continue;
    await t.test(`row ${r.row}: ${r.name}`, async () => {
      try {
        await r.steps();
      } finally {
        // Whatever the step left, the next starts on a page without questions.
        if (await page.isVisible('#ask[open]').catch(() => false)) await answer('cancel').catch(() => {});
      }
    });
  }
});

// The page never loses or misplaces an edit: one step per way it did, each
// checking the files on the volume as well as the screen.
const EDIT_ROWS = [
  {
    row: 1,
    name: 'Save writes the file that was opened, whatever its name; "Save as" is its own action',
    async steps() {
      const name = 'line1\nline2.txt';
      const file = writeFixture(`/docs/evil/${name}`, Buffer.from('old text\n'));
      fs.rmSync(volumePath('/docs/evil/line1line2.txt'), { force: true });
      const opened = await openFromList('/docs/evil', name);
      assert.equal(opened.code, 0, opened.text);
      assert.equal(await shownText(), 'old text\n');
      await typeInto('new line\n');
      const saved = await saveInPage();
      assert.equal(saved.code, 0, saved.text);
      assert.equal(fs.existsSync(volumePath('/docs/evil/line1line2.txt')), false, 'Save made another file');
      assert.equal(fs.readFileSync(file, 'utf8'), 'old text\nnew line\n');
      // Save as puts the text under the new name and leaves the opened file.
      await typeInto('copy\n');
      const copied = await saveAsInPage('/docs/evil/copy.txt');
      assert.equal(copied.code, 0, copied.text);
      assert.equal(fs.readFileSync(volumePath('/docs/evil/copy.txt'), 'utf8'), 'old text\nnew line\ncopy\n');
      assert.equal(fs.readFileSync(file, 'utf8'), 'old text\nnew line\n');
      // The next Save goes to the file saved last.
      await typeInto('more\n');
      assert.equal((await saveInPage()).code, 0);
      assert.equal(fs.readFileSync(volumePath('/docs/evil/copy.txt'), 'utf8'), 'old text\nnew line\ncopy\nmore\n');
    },
  },
  {
    row: 2,
    name: 'on a line of a mixed-ends file, End and typing stay before its CR LF',
    async steps() {
      const file = writeFixture('/docs/edit2.txt', Buffer.from('one\r\ntwo\nthree\r\n'));
      assert.equal((await openClean('/docs/edit2.txt')).code, 0);
      assert.equal(await page.inputValue('#line-ends'), 'mixed');
      await page.click('#editor .cm-content');
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('End');
      await page.keyboard.type('!');
      // A click past the line's end, and the arrow keys, land before it too.
      const lineBox = await page.locator('#editor .cm-line').nth(2).boundingBox();
      await page.mouse.click(lineBox.x + lineBox.width - 2, lineBox.y + lineBox.height / 2);
      await page.keyboard.type('?');
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.type('#');
      assert.equal((await saveInPage()).code, 0);
      assert.equal(fs.readFileSync(file, 'utf8'), 'one!#\r\ntwo\nthree?\r\n');
      // Backspace at a line's start joins the lines, CR and all.
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Home');
      await page.keyboard.press('Backspace');
      assert.equal((await saveInPage()).code, 0);
      assert.equal(fs.readFileSync(file, 'utf8'), 'one!#two\nthree?\r\n');
    },
  },
  {
    row: 3,
    name: 'New and every open clear Force; saving over another existing file asks first',
    async steps() {
      writeFixture('/docs/edit3-a.txt', Buffer.from('file a\n'));
      const other = writeFixture('/docs/edit3-b.txt', Buffer.from('file b\n'));
      assert.equal((await openClean('/docs/edit3-a.txt')).code, 0);
      await page.setChecked('#force-save', true);
      await page.click('#new-button');
      await page.waitForFunction(() => document.getElementById('editor').textEditor.text() === '');
      assert.equal(await page.isChecked('#force-save'), false, 'Force stayed ticked after New');
      await page.click('#editor .cm-content');
      await page.keyboard.type('a new text\n');
      // Save of a text without a name asks for one.
      const named = await (async () => {
        await page.$eval('#status', (status) => status.removeAttribute('data-code'));
        if (await page.$('#save-as-button')) {
          await page.click('#save-button');
          await nameInQuestion('/docs/edit3-b.txt');
        } else {
          await page.fill('#file-path', '/docs/edit3-b.txt');
          await page.setChecked('#force-save', true);
          await page.click('#save-button');
        }
        return replyOrQuestion();
      })();
      assert.ok(named.asked, `saved over the other file without asking: ${named.text}`);
      assert.match(named.asked.text, /edit3-b\.txt.*exists/s);
      assert.deepEqual(named.asked.answers, ['replace', 'cancel']);
      await answer('cancel');
      assert.equal(fs.readFileSync(other, 'utf8'), 'file b\n');
      assert.equal(await shownText(), 'a new text\n');
      // Said yes to, it replaces the file.
      await page.click('#save-button');
      await nameInQuestion('/docs/edit3-b.txt');
      const again = await replyOrQuestion();
      assert.ok(again.asked);
      await page.$eval('#status', (status) => status.removeAttribute('data-code'));
      await answer('replace');
      assert.equal((await statusAfterRequest()).code, 0);
      assert.equal(fs.readFileSync(other, 'utf8'), 'a new text\n');
      // An open clears Force too.
      await page.setChecked('#force-save', true);
      assert.equal((await openClean('/docs/edit3-a.txt')).code, 0);
      assert.equal(await page.isChecked('#force-save'), false, 'Force stayed ticked after an open');
    },
  },
  {
    row: 4,
    name: 'after Go to line, and after a question, what is typed goes into the text',
    async steps() {
      const lines = Array.from({ length: 200 }, (_, i) => `line ${i + 1}`);
      const file = writeFixture('/docs/edit4.txt', Buffer.from(`${lines.join('\n')}\n`));
      assert.equal((await openClean('/docs/edit4.txt')).code, 0);
      await page.click('#goto-button');
      await page.fill('#editor .cm-goto-line input', '150');
      await page.keyboard.press('Enter');
      await page.keyboard.type('X');
      assert.equal(await cursorText(), 'Ln 150, Col 2');
      // A question answered, the focus is back in the text.
      await page.fill('#file-path', '/docs/edit3-a.txt');
      await page.click('#open-button');
      await page.waitForSelector('#ask[open]', { timeout: 30000 });
      await answer('cancel');
      await page.keyboard.type('Y');
      assert.equal((await saveInPage()).code, 0);
      lines[149] = 'XYline 150';
      assert.equal(fs.readFileSync(file, 'utf8'), `${lines.join('\n')}\n`);
    },
  },
  {
    row: 10,
    name: 'a closed tab keeps its unsaved text in the browser; opening the file again offers it',
    async steps() {
      const file = writeFixture('/docs/edit10.txt', Buffer.from('as saved\n'));
      const first = await context.newPage();
      await first.goto(`${baseUrl}#/docs/edit10.txt`);
      await first.waitForSelector('#status[data-code="0"]');
      await typeInto('typed, then the tab closed\n', {}, first);
      // Kept in the browser while typing: the page marks the draft as kept.
      const kept = await first.waitForSelector('#dirty-mark[data-draft="kept"]', { timeout: 30000 }).catch(() => null);
      await first.close({ runBeforeUnload: false });
      assert.ok(kept, 'no draft of the unsaved text was kept');
      const cases = [
        { name: 'unchanged', change: null, words: /Restore the unsaved text from/ },
        { name: 'changed since', change: 'changed meanwhile\n', words: /changed since/ },
      ];
      for (const c of cases) {
        if (c.change) fs.writeFileSync(file, c.change);
        const reopened = await openClean('/docs/edit10.txt');
        assert.equal(reopened.code, 0, reopened.text);
        assert.equal(await page.isVisible('#draft'), true, `${c.name}: no offer to restore`);
        assert.match(await page.textContent('#draft'), c.words);
      }
      await shot('editor-draft-offer');
      await page.click('#draft-restore-button');
      assert.equal(await shownText(), 'as saved\ntyped, then the tab closed\n');
      assert.equal(await page.isVisible('#dirty-mark'), true);
      // The file changed since the draft: the save is told so, nothing is lost.
      const conflict = await saveInPage();
      assert.equal(conflict.code, 5409, conflict.text);
      assert.equal(fs.readFileSync(file, 'utf8'), 'changed meanwhile\n');
      assert.equal((await press('#overwrite-button')).code, 0);
      assert.equal(fs.readFileSync(file, 'utf8'), 'as saved\ntyped, then the tab closed\n');
      // Saved, the draft is gone.
      assert.equal((await openClean('/docs/edit10.txt')).code, 0);
      assert.equal(await page.isVisible('#draft'), false, 'the draft outlived the save');
      // At most 20 drafts are kept: with 25 older ones in the browser, the
      // next one kept drops the oldest.
      await page.evaluate(() => new Promise((resolve, reject) => {
        const req = indexedDB.open('text-editor', 1);
        req.onsuccess = () => {
          const tx = req.result.transaction(['drafts', 'draft-sizes'], 'readwrite');
          for (let n = 0; n < 25; n++) {
            const path = `/docs/old-${n}.txt`;
            tx.objectStore('drafts').put({ path, text: 'old', base: 'old', version: null, time: n + 1 });
            tx.objectStore('draft-sizes').put({ path, time: n + 1, size: 6 });
          }
          tx.oncomplete = () => { req.result.close(); resolve(); };
          tx.onerror = () => reject(tx.error);
        };
        req.onerror = () => reject(req.error);
      }));
      await typeInto('one more\n');
      await page.waitForSelector('#dirty-mark[data-draft="kept"]', { timeout: 30000 });
      const drafts = await page.evaluate(() => new Promise((resolve, reject) => {
        const req = indexedDB.open('text-editor', 1);
        req.onsuccess = () => {
          const get = req.result.transaction('drafts').objectStore('drafts').getAllKeys();
          get.onsuccess = () => { req.result.close(); resolve(get.result); };
        };
        req.onerror = () => reject(req.error);
      }));
      assert.equal(drafts.length, 20, drafts.join(' '));
      assert.ok(drafts.includes('/docs/edit10.txt'), 'the newest draft was dropped');
      assert.ok(!drafts.includes('/docs/old-0.txt') && drafts.includes('/docs/old-24.txt'), drafts.join(' '));
    },
  },
  {
    row: 11,
    name: 'a save told of another save merges both sides, marks what overlaps, and shows the differences',
    async steps() {
      const base = 'one\ntwo\nthree\nfour\nfive\n';
      const file = writeFixture('/docs/edit11.txt', Buffer.from(base));
      const second = await context.newPage();
      try {
        await second.goto(baseUrl);
        for (const on of [page, second]) assert.equal((await openClean('/docs/edit11.txt', on)).code, 0);
        // The first page changes line 1 and saves; the second changes line 5.
        await replaceText('ONE\ntwo\nthree\nfour\nfive\n');
        assert.equal((await saveInPage()).code, 0);
        await replaceText('one\ntwo\nthree\nfour\nFIVE\n', second);
        const conflict = await saveInPage({}, second);
        assert.equal(conflict.code, 5409, conflict.text);
        assert.ok(await second.$('#merge-button:visible'), 'no merge offered');
        await second.$eval('#status', (status) => status.removeAttribute('data-code'));
        await second.click('#merge-button');
        const merged = await statusAfterRequest(second);
        assert.equal(merged.code, 0, merged.text);
        assert.equal(await shownText(second), 'ONE\ntwo\nthree\nfour\nFIVE\n');
        // The differences against the file as it is now, before saving.
        await second.click('#diff-button');
        await second.waitForSelector('#diff-view[open]');
        assert.match(await second.textContent('#diff-body .diff-del'), /five/);
        assert.match(await second.textContent('#diff-body .diff-add'), /FIVE/);
        await shot('editor-merge-differences', second);
        // Side by side: the file's line on the left, the text's on the right.
        await second.click('#diff-mode');
        await second.waitForSelector('#diff-body table.side-by-side');
        assert.deepEqual(
          await second.$$eval('#diff-body tr', (trs) => trs.filter((tr) => tr.querySelector('.diff-del, .diff-add'))
            .map((tr) => [...tr.cells].map((c) => c.textContent))),
          [['five', 'FIVE']],
        );
        await second.click('#diff-close');
        assert.equal((await saveInPage({}, second)).code, 0);
        assert.equal(fs.readFileSync(file, 'utf8'), 'ONE\ntwo\nthree\nfour\nFIVE\n');
        // Both change line 3: marked, and the save asks while the marks stay.
        await replaceText('ONE\ntwo\nTHREE (first)\nfour\nFIVE\n');
        const behind = await saveInPage();
        assert.equal(behind.code, 5409, behind.text);
        await replaceText('ONE\ntwo\nthree (second)\nfour\nFIVE\n', second);
        assert.equal((await saveInPage({}, second)).code, 0);
        await page.$eval('#status', (status) => status.removeAttribute('data-code'));
        await page.click('#merge-button');
        const overlapping = await statusAfterRequest();
        assert.match(overlapping.text, /1 place/);
        const shown = await shownText();
        assert.match(shown, /<<<<<<< .*\nTHREE \(first\)\n=======\nthree \(second\)\n>>>>>>> /);
        assert.match(shown, /^ONE\ntwo\n/);
        const asked = await saveInPage();
        assert.ok(asked.asked, 'saved the conflict marks without asking');
        await answer('cancel');
        assert.equal(fs.readFileSync(file, 'utf8'), 'ONE\ntwo\nthree (second)\nfour\nFIVE\n');
      } finally {
        second.removeAllListeners('dialog');
        second.on('dialog', (dialog) => dialog.accept());
        await second.close({ runBeforeUnload: false });
      }
    },
  },
  {
    row: 5,
    name: 'the size warning counts the bytes of the save encoding',
    async steps() {
      const line = iconvEncode('日本語の文章：漢字、ひらがな、カタカナ。\n', 'SHIFT_JIS');
      const size = 10 * 1024 * 1024 - 100;
      const bytes = Buffer.alloc(size, 'a');
      for (let at = 0; at + line.length <= size - 1; at += line.length) line.copy(bytes, at);
      bytes[size - 1] = 0x0a;
      const file = writeFixture('/docs/edit5.txt', bytes);
      const opened = await openClean('/docs/edit5.txt');
      assert.equal(opened.code, 0, opened.text);
      assert.match(await page.inputValue('#save-encoding'), /^shift_jis$/i);
      await typeInto('thirty ASCII characters, added');
      const saved = await saveInPage();
      assert.ok(!saved.asked, `asked: ${saved.asked && saved.asked.text}`);
      assert.equal(saved.code, 0, saved.text);
      assert.equal(fs.statSync(file).size, size + 30);
    },
  },
  {
    row: 6,
    name: 'a folder holding a name that is not UTF-8 says that one entry is not shown',
    async steps() {
      writeFixture('/docs/names/shown.txt', Buffer.from('listed\n'));
      const hidden = Buffer.concat([Buffer.from(`${volumePath('/docs/names')}/caf`), Buffer.from([0xe9]), Buffer.from('.txt')]);
      fs.writeFileSync(hidden, 'a Latin-1 name\n');
      const owner = fs.statSync(volumePath('/docs'));
      fs.chownSync(hidden, owner.uid, owner.gid);
      assert.equal((await openFromList('/docs/names', 'shown.txt')).code, 0);
      await page.waitForSelector('#browser-status:text-is("1 entry not shown: its name is not valid text.")', { timeout: 30000 });
      assert.deepEqual(await page.$$eval('#entries a', (as) => as.map((a) => a.textContent)), ['shown.txt']);
    },
  },
  {
    row: 7,
    name: 'a failed open leaves the file on screen, its path and its edits',
    async steps() {
      const file = writeFixture('/docs/edit7.txt', Buffer.from('on screen\n'));
      assert.equal((await openClean('/docs/edit7.txt')).code, 0);
      const readAs = await readEncoding();
      await typeInto('edited\n');
      const failed = await openClean('/docs/edit7-missing.txt');
      assert.equal(failed.code, 5034, failed.text);
      assert.match(failed.text, /edit7-missing\.txt/);
      assert.equal(await page.inputValue('#file-path'), '/docs/edit7.txt');
      assert.equal(await shownText(), 'on screen\nedited\n');
      assert.equal(await readEncoding(), readAs);
      const saved = await saveInPage();
      assert.equal(saved.code, 0, saved.text);
      assert.equal(fs.readFileSync(file, 'utf8'), 'on screen\nedited\n');
      assert.equal(fs.existsSync(volumePath('/docs/edit7-missing.txt')), false);
    },
  },
  {
    row: 9,
    name: 'the file list shows a save: the new size, and a file saved under a new name',
    async steps() {
      writeFixture('/docs/saved-list/list.txt', Buffer.from('1234\n'));
      assert.equal((await openClean('/docs/saved-list/list.txt')).code, 0);
      await page.waitForSelector('#entries li.file:has-text("5 B")');
      await typeInto('56789\n');
      assert.equal((await saveInPage()).code, 0);
      await page.waitForSelector('#entries li.file:has-text("11 B")', { timeout: 30000 });
      assert.equal((await saveAsInPage('/docs/saved-list/copy.txt')).code, 0);
      await page.waitForSelector('#entries a:text-is("copy.txt")', { timeout: 30000 });
    },
  },
  {
    row: 15,
    name: 'a save the web server refuses as too large (HTTP 413) says so and keeps the text',
    async steps() {
      writeFixture('/docs/edit15.txt', Buffer.from('kept\n'));
      assert.equal((await openClean('/docs/edit15.txt')).code, 0);
      await typeInto('typed\n');
      await page.route('**/cgi-bin/txt_editor.cgi', (route) =>
        route.fulfill({ status: 413, contentType: 'text/html', body: '<h1>413 Request Entity Too Large</h1>' }));
      try {
        await page.click('#save-button');
        await page.waitForFunction(() => /too large to save through the web server \(its limit is 64 MiB of request\)/
          .test(document.getElementById('status').textContent));
      } finally {
        await page.unroute('**/cgi-bin/txt_editor.cgi');
      }
      assert.equal(await shownText(), 'kept\ntyped\n');
      assert.equal(await page.isVisible('#dirty-mark'), true);
    },
  },
  {
    row: 8,
    name: 'the status bar names what the file was read as in words that agree with its save',
    async steps() {
      const cases = [
        { file: '/docs/edit8-ascii.txt', bytes: Buffer.from('plain ascii\n'), label: 'ASCII (saved as UTF-8)' },
        { file: '/docs/edit8-utf16le.txt', bytes: Buffer.from('\ufeffΕλληνικά\n', 'utf16le'), label: 'UTF-16LE' },
      ];
      for (const c of cases) {
        writeFixture(c.file, c.bytes);
        assert.equal((await openClean(c.file)).code, 0);
        assert.equal(await readEncoding(), c.label);
      }
    },
  },
  {
    row: 14,
    name: 'on a phone: long names end in an ellipsis and show whole on hover or focus, controls are 44 px, nothing shifts',
    async steps() {
      const phone = await context.newPage();
      try {
        await phone.setViewportSize({ width: 390, height: 844 });
        const long = `a-very-long-file-name-that-does-not-fit-in-the-list-${'x'.repeat(60)}.txt`;
        writeFixture(`/docs/long-names/${long}`, Buffer.from('short text\n'));
        await phone.goto(baseUrl);
        await phone.click('#entries button:text-is("docs")');
        await phone.click('#entries button:text-is("long-names/")');
        await phone.waitForSelector('#breadcrumbs [aria-current]:text-is("long-names")');
        const link = phone.locator('#entries a').first();
        await link.waitFor();
        // (Picking the folder put the focus on its first entry.)
        await link.evaluate((a) => a.blur());
        const shown = await link.evaluate((a) => ({
          clipped: a.scrollWidth > a.clientWidth,
          overflow: getComputedStyle(a).textOverflow,
          title: a.title,
        }));
        assert.deepEqual(shown, { clipped: true, overflow: 'ellipsis', title: long });
        await link.focus();
        assert.equal(await link.evaluate((a) => a.scrollWidth <= a.clientWidth), true, 'the focused name is still clipped');
        await shot('editor-phone-long-name', phone);
        await phone.$eval('#status', (status) => status.removeAttribute('data-code'));
        await link.click();
        await statusAfterRequest(phone);
        await phone.click('#search-button');
        const small = await phone.evaluate(() => {
          // A checkbox is touched through its label.
          const inShadow = [...document.getElementById('editor').shadowRoot.querySelectorAll('.cm-panels button, .cm-panels input:not([type="checkbox"]), .cm-panels label')];
          const all = [...document.querySelectorAll('.toolbar button, .toolbar input:not([type="checkbox"]), .toolbar label, .statusbar button, .statusbar select, .statusbar label'), ...inShadow];
          return all
            .filter((e) => e.getClientRects().length > 0)
            .map((e) => [e.id || e.name || e.textContent.trim().slice(0, 12), e.getBoundingClientRect()])
            .filter(([, box]) => box.height < 44 || box.width < 44)
            .map(([name, box]) => `${name}: ${Math.round(box.width)}×${Math.round(box.height)}`);
        });
        assert.deepEqual(small, []);
        await shot('editor-phone-search-panel', phone);
        await phone.keyboard.press('Escape');
        const boxes = () => phone.$$eval('.toolbar button', (bs) => bs.map((b) => JSON.stringify(b.getBoundingClientRect())));
        const before = await boxes();
        await typeInto('edit', {}, phone);
        await phone.waitForSelector('#dirty-mark', { state: 'visible' });
        assert.deepEqual(await boxes(), before, 'the toolbar moved when the text became unsaved');
      } finally {
        await phone.close({ runBeforeUnload: false });
      }
    },
  },
  {
    row: 16,
    name: 'Tab from page load stops once at each control, in reading order',
    async steps() {
      const fresh = await context.newPage();
      try {
        await fresh.goto(baseUrl);
        await fresh.waitForSelector('#entries li');
        const stops = [];
        for (let n = 0; n < 40; n++) {
          await fresh.keyboard.press('Tab');
          const stop = await fresh.evaluate(() => {
            let a = document.activeElement;
            while (a && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
            return a.id || `${a.tagName}.${a.className}:${a.textContent.trim().slice(0, 24)}`;
          });
          stops.push(stop);
          if (stop.includes('cm-content')) break;
        }
        assert.equal(stops.filter((s) => s.includes('cm-scroller')).length, 0, `a stop on the scroller: ${stops.join(', ')}`);
        assert.equal(new Set(stops).size, stops.length, `a control twice: ${stops.join(', ')}`);
        const toolbar = ['browser-toggle', 'file-path', 'open-button', 'new-button', 'save-button', 'save-as-button'];
        assert.deepEqual(stops.filter((s) => toolbar.includes(s)), toolbar);
        assert.ok(stops[stops.length - 1].includes('cm-content'), `the text is never reached: ${stops.join(', ')}`);
        // Escape, then Tab, leaves the text for the status bar.
        await fresh.keyboard.press('Escape');
        await fresh.keyboard.press('Tab');
        assert.equal(await fresh.evaluate(() => document.activeElement.id), 'reopen-button');
      } finally {
        await fresh.close({ runBeforeUnload: false });
      }
    },
  },
];

test('the page never loses or misplaces an edit (one step per row)', OPTIONS, async (t) => {
  const only = process.env.EDIT_ROWS ? process.env.EDIT_ROWS.split(',').map(Number) : null;
  for (const r of EDIT_ROWS) {
    if (only && !only.includes(r.row)) continue;
    await t.test(`row ${r.row}: ${r.name}`, async () => {
      try {
        await r.steps();
      } finally {
        if (await page.isVisible('#ask[open]').catch(() => false)) await answer('cancel').catch(() => {});
      }
    });
  }
});

test('a save refused because another program has the file open says so; "Save anyway" saves without the version', OPTIONS, async () => {
  const file = writeFixture('/docs/in-use.txt', Buffer.from('held elsewhere\n'));
  assert.equal((await openClean('/docs/in-use.txt')).code, 0);
  await typeInto('mine\n');
  // The program's answer while another program writes the file.
  const bodies = [];
  await page.route('**/cgi-bin/txt_editor.cgi', async (route) => {
    const body = route.request().postData() || '';
    bodies.push(body);
    if (/(^|&)act=save(&|$)/.test(body) && /(^|&)version=/.test(body)) {
      await route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: '{ "success": false, "error_code": 5409, "error_msg": "in use", "version": "1-2-3" }',
      });
    } else {
      await route.continue();
    }
  });
  try {
    const refused = await saveInPage();
    assert.equal(refused.code, 5409, refused.text);
    assert.match(refused.text, /The file is open for writing in another program \(for example a computer on the network\): save anyway, or wait and retry/);
    assert.equal(await page.isVisible('#save-anyway-button'), true);
    assert.equal(await page.isVisible('#retry-button'), true);
    assert.equal(await page.isVisible('#merge-button'), false);
    assert.equal(fs.readFileSync(file, 'utf8'), 'held elsewhere\n');
    const saved = await press('#save-anyway-button');
    assert.equal(saved.code, 0, saved.text);
    const last = new URLSearchParams(bodies.filter((b) => /(^|&)act=save(&|$)/.test(b)).pop());
    assert.equal(last.has('version'), false, 'Save anyway sent the version');
    assert.equal(fs.readFileSync(file, 'utf8'), 'held elsewhere\nmine\n');
    assert.equal(await page.isVisible('#conflict'), false);
  } finally {
    await page.unroute('**/cgi-bin/txt_editor.cgi');
  }
});

// The page's message tables: every language has every message of English,
// with the same placeholders, and a plural message the forms its language's
// plural rules choose.
test('each language has every message, with the same placeholders', async (t) => {
  const dir = path.join(REPO, 'page/src/locales');
  const load = async (name) => (await import(pathToFileURL(path.join(dir, name)).href)).default;
  const en = await load('en.js');
  const placeholders = (m) => [...new Set((typeof m === 'string' ? [m] : Object.values(m)).flatMap((v) => v.match(/\{\w+\}/g) || []))].sort();
  for (const name of fs.readdirSync(dir).filter((f) => f !== 'en.js')) {
    await t.test(name, async () => {
      const table = await load(name);
      const language = name.replace(/\.js$/, '');
      assert.deepEqual(Object.keys(table).sort(), Object.keys(en).sort());
      for (const [key, message] of Object.entries(en)) {
        assert.deepEqual(placeholders(table[key]), placeholders(message), `${language} ${key}`);
        if (typeof message === 'object') {
          const rules = new Intl.PluralRules(language);
          for (const count of [1, 2, 3, 5, 11, 21, 22, 25, 101]) {
            assert.ok(table[key][rules.select(count)] || table[key].other, `${language} ${key}: no form for ${count}`);
          }
          assert.equal(typeof table[key].other, 'string', `${language} ${key}: no "other" form`);
        }
      }
    });
  }
});

test('a German browser gets a German page; the language switch is kept in the browser', OPTIONS, async () => {
  const german = await context.newPage();
  try {
    await german.addInitScript(() => {
      Object.defineProperty(navigator, 'languages', { get: () => ['de-AT', 'de', 'en'] });
    });
    writeFixture('/docs/deutsch.txt', Buffer.from('Grüße\n'));
    await german.goto(`${baseUrl}#/docs/deutsch.txt`);
    await german.waitForSelector('#status[data-code="0"]');
    assert.equal(await german.getAttribute('html', 'lang'), 'de');
    assert.equal(await german.textContent('#open-button'), 'Öffnen');
    assert.equal(await german.textContent('#status'), '/docs/deutsch.txt geöffnet (gelesen als UTF-8).');
    assert.equal(await german.textContent('#cursor'), 'Z. 1, Sp. 1');
    // An error, and a question, in German.
    const failed = await openInPage('/docs/fehlt.txt', german);
    assert.equal(failed.code, 5034);
    assert.match(failed.text, /^\/docs\/fehlt\.txt konnte nicht geöffnet werden: Die Datei oder ein Ordner ihres Pfades existiert nicht.*\(Fehler 5034, Ergebnis -2\)$/);
    await typeInto('x', {}, german);
    const asked = await openInPage('/docs/utf-8.txt', german);
    assert.ok(asked.asked);
    assert.equal(asked.asked.title, 'Nicht gespeicherte Änderungen');
    await shot('editor-german-question', german);
    await answer('cancel', german);
    // CodeMirror's own words too.
    await german.click('#search-button');
    assert.equal(await german.getAttribute('#editor input[name="search"]', 'placeholder'), 'Suchen');
    await german.keyboard.press('Escape');
    // Chosen in the status bar, English stays after a reload.
    await german.selectOption('#language', 'en');
    assert.equal(await german.textContent('#open-button'), 'Open');
    assert.equal(await german.getAttribute('html', 'lang'), 'en');
    german.once('dialog', (dialog) => dialog.accept());
    await german.reload();
    await german.waitForSelector('#status[data-code]');
    assert.equal(await german.textContent('#open-button'), 'Open');
    await german.selectOption('#language', 'de');
  } finally {
    await german.evaluate(() => localStorage.removeItem('text-editor.language')).catch(() => {});
    await german.close({ runBeforeUnload: false });
  }
});

// The number of elements matching SELECTOR inside the editor.
const countInEditor = (selector, on = page) =>
  on.$eval('#editor', (host, s) => host.shadowRoot.querySelectorAll(s).length, selector);
const cursorText = () => page.textContent('#cursor');

const EDITOR_FEATURES = [
  {
    name: 'search and replace with a regular expression and match case',
    async steps() {
      writeFixture('/docs/search.txt', Buffer.from('Apple apple APPLE\nline 2: apple pie\n'));
      assert.equal((await openClean('/docs/search.txt')).code, 0);
      await page.click('#search-button');
      await page.fill('#editor input[name="search"]', 'a(p+)le');
      await page.check('#editor input[name="re"]');
      await page.check('#editor input[name="case"]');
      await page.fill('#editor input[name="replace"]', 'o$1o');
      await shot('editor-search');
      await page.click('#editor button[name="replaceAll"]');
      assert.equal(await shownText(), 'Apple oppo APPLE\nline 2: oppo pie\n');
      await page.keyboard.press('Escape');
    },
  },
  {
    name: 'go to line, with the cursor line and column in the status bar',
    async steps() {
      writeFixture('/docs/goto.txt', Buffer.from('one\ntwo\nthree\nfour\n'));
      assert.equal((await openClean('/docs/goto.txt')).code, 0);
      assert.equal(await cursorText(), 'Ln 1, Col 1');
      await page.click('#goto-button');
      await page.fill('#editor .cm-goto-line input', '3');
      await page.keyboard.press('Enter');
      assert.equal(await cursorText(), 'Ln 3, Col 1');
    },
  },
  {
    name: 'undo and redo survive a save',
    async steps() {
      const file = writeFixture('/docs/undo.txt', Buffer.from('start\n'));
      assert.equal((await openClean('/docs/undo.txt')).code, 0);
      await typeInto('added');
      assert.equal((await saveInPage()).code, 0);
      await page.keyboard.press('Control+z');
      assert.equal(await shownText(), 'start\n');
      assert.equal(await page.isVisible('#dirty-mark'), true);
      await page.keyboard.press('Control+Shift+z');
      assert.equal(await shownText(), 'start\nadded');
      assert.equal(fs.readFileSync(file, 'utf8'), 'start\nadded');
    },
  },
  {
    name: 'what is typed while a save runs stays marked unsaved, and the next save stores it',
    async steps() {
      const file = writeFixture('/docs/busy.txt', Buffer.from('start\n'));
      assert.equal((await openClean('/docs/busy.txt')).code, 0);
      await typeInto('one');
      // The save's request waits until the typing is done.
      let release;
      const typed = new Promise((resolve) => { release = resolve; });
      await page.route('**/txt_editor.cgi', async (route) => {
        if (/(^|&)act=save(&|$)/.test(route.request().postData() || '')) await typed;
        await route.continue();
      });
      try {
        await page.$eval('#status', (status) => status.removeAttribute('data-code'));
        await page.click('#save-button');
        await page.waitForSelector('#status.busy');
        await typeInto('two');
        release();
        assert.equal((await statusAfterRequest()).code, 0);
      } finally {
        release();
        await page.unroute('**/txt_editor.cgi');
      }
      assert.equal(fs.readFileSync(file, 'utf8'), 'start\none');
      assert.equal(await shownText(), 'start\nonetwo');
      assert.equal(await page.isVisible('#dirty-mark'), true);
      assert.equal((await saveInPage()).code, 0);
      assert.equal(fs.readFileSync(file, 'utf8'), 'start\nonetwo');
      assert.equal(await page.isVisible('#dirty-mark'), false);
    },
  },
  {
    name: 'a button that goes away with its notice hands the focus to the text',
    async steps() {
      writeFixture('/docs/focus.txt', Buffer.from('abc\n'));
      assert.equal((await openClean('/docs/focus.txt')).code, 0);
      await typeInto('€');
      await page.selectOption('#save-encoding', 'ISO-8859-1');
      assert.equal((await saveInPage()).code, 5041);
      await page.$eval('#status', (status) => status.removeAttribute('data-code'));
      await page.focus('#save-utf8-button');
      await page.keyboard.press('Enter');
      assert.equal((await statusAfterRequest()).code, 0);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
    },
  },
  {
    name: 'the soft-wrap switch',
    async steps() {
      const before = await countInEditor('.cm-lineWrapping');
      await page.click('#wrap-button');
      assert.equal(await countInEditor('.cm-lineWrapping'), before ? 0 : 1);
      assert.equal(await page.getAttribute('#wrap-button', 'aria-pressed'), before ? 'false' : 'true');
      await page.click('#wrap-button');
      assert.equal(await countInEditor('.cm-lineWrapping'), before);
    },
  },
  {
    name: 'Tab indents inside the editor; Escape then Tab leaves it',
    async steps() {
      writeFixture('/docs/tab.txt', Buffer.from('x\n'));
      assert.equal((await openClean('/docs/tab.txt')).code, 0);
      await page.click('#editor .cm-content');
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('Tab');
      assert.equal(await shownText(), '\tx\n');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Tab');
      assert.equal(await shownText(), '\tx\n');
      assert.notEqual(await page.evaluate(() => document.activeElement.id), 'editor', 'the focus stayed in the editor');
    },
  },
  {
    name: 'syntax colours follow the file name',
    async steps() {
      const cases = [
        { file: '/docs/s.json', text: '{"key": [1, true, "text"]}\n', coloured: true },
        { file: '/docs/s.ini', text: '[section]\nkey = value ; note\n', coloured: true },
        { file: '/docs/s.yaml', text: 'key: value\nlist:\n  - 1\n', coloured: true },
        { file: '/docs/s.xml', text: '<a href="x">text</a>\n', coloured: true },
        { file: '/docs/s.sh', text: 'echo "$HOME" # note\n', coloured: true },
        { file: '/docs/s.md', text: '# Title\n\nSome *text* and `code`.\n', coloured: true },
        { file: '/docs/s.csv', text: 'name,"a, b",3\n', coloured: true },
        { file: '/docs/s.srt', text: '1\n00:00:01,000 --> 00:00:02,000\nHello\n', coloured: true },
        { file: '/docs/s.txt', text: '# Title\nkey = value\n', coloured: false },
      ];
      for (const c of cases) {
        writeFixture(c.file, Buffer.from(c.text));
        assert.equal((await openClean(c.file)).code, 0, c.file);
        const spans = await countInEditor('.cm-line span');
        assert.equal(spans > 0, c.coloured, `${c.file}: ${spans} coloured spans`);
      }
    },
  },
  {
    name: 'control characters, a stray BOM and NUL are shown and saved unchanged',
    async steps() {
      const cases = [
        { bytes: Buffer.from('a\u0007b\u001bc\ufeffd\n'), shown: 3, binary: false },
        { bytes: Buffer.from('a\u0000b\u0001c\n'), shown: 2, binary: true },
      ];
      for (const c of cases) {
        const file = writeFixture('/docs/special.txt', c.bytes);
        assert.equal((await openClean('/docs/special.txt')).code, 0);
        assert.equal(await countInEditor('.cm-specialChar'), c.shown);
        assert.equal(await page.isVisible('#binary'), c.binary);
        if (c.binary) await page.click('#binary-edit-button');
        else await shot('editor-special-characters');
        await typeInto('x');
        await page.keyboard.press('Backspace');
        assert.equal((await saveInPage()).code, 0);
        assert.deepEqual(fs.readFileSync(file), c.bytes);
      }
    },
  },
];

test('the editor: search, go to line, undo, wrap, Tab, syntax, special characters', OPTIONS, async (t) => {
  for (const f of EDITOR_FEATURES) await t.test(f.name, f.steps);
});

test('the file browser: shares, folders, read-only marks, a link to a file, reload reopens', OPTIONS, async (t) => {
  writeFixture('/docs/folder/inner.txt', Buffer.from('inside the folder\n'));
  const names = () => page.$$eval('#entries li', (lis) => lis.map((li) => li.textContent.replace(/\s+/g, ' ').trim()));
  const browsing = [
    ['the shares, the read-only one marked', async () => {
      await page.goto(baseUrl);
      await page.waitForSelector('#entries li');
      assert.deepEqual(await names(), ['docs', 'public read-only']);
    }],
    ['a folder, sorted, with sub-folders and files', async () => {
      await page.click('#entries button:text-is("docs")');
      await page.waitForSelector('#entries li.folder');
      const list = await names();
      assert.ok(list.some((n) => n === 'folder/'), list.join(' | '));
      assert.ok(list.some((n) => n.startsWith('utf-8.txt')), list.join(' | '));
      await shot('editor-browser');
    }],
    ['by keyboard: the focus stays in the list as folders and crumbs are picked', async () => {
      const focusedInList = () => page.evaluate(() => {
        const a = document.activeElement;
        return document.getElementById('browser').contains(a) ? a.textContent : null;
      });
      const owner = fs.statSync(volumePath('/docs'));
      fs.mkdirSync(volumePath('/docs/empty'), { recursive: true });
      fs.chownSync(volumePath('/docs/empty'), owner.uid, owner.gid);
      const steps = [
        ['#entries button:text-is("folder/")', '#entries a:text-is("inner.txt")', 'inner.txt'],
        ['#breadcrumbs button:text-is("docs")', '#entries button:text-is("empty/")', 'empty/'],
        ['#entries button:text-is("empty/")', '#browser-status:text-is("This folder is empty.")', 'docs'],
        ['#breadcrumbs button:text-is("Shares")', '#entries button:text-is("public")', 'docs'],
      ];
      for (const [picked, shown, focused] of steps) {
        await page.focus(picked);
        await page.keyboard.press('Enter');
        await page.waitForSelector(shown);
        assert.equal(await focusedInList(), focused, picked);
      }
      await page.click('#entries button:text-is("docs")');
      await page.waitForSelector('#entries button:text-is("folder/")');
    }],
    ['a file opens from the list and the address names it', async () => {
      await page.click('#entries button:text-is("folder/")');
      await page.waitForSelector('#entries a:text-is("inner.txt")');
      await page.click('#entries a:text-is("inner.txt")');
      await page.waitForFunction(() => document.getElementById('status').dataset.code === '0');
      assert.equal(await shownText(), 'inside the folder\n');
      assert.equal(new URL(page.url()).hash, '#/docs/folder/inner.txt');
      assert.deepEqual(await page.$$eval('#breadcrumbs li', (lis) => lis.map((li) => li.textContent)), ['Shares', 'docs', 'folder']);
    }],
    ['reloading the page reopens the file; the recent list has it', async () => {
      await page.reload();
      await page.waitForFunction(() => document.getElementById('status').dataset.code === '0');
      assert.equal(await shownText(), 'inside the folder\n');
      assert.equal(await page.textContent('#recent li:first-child'), '/docs/folder/inner.txt');
    }],
    ['a link out of the share opens nothing; the file on screen stays, and the address names it', async () => {
      await page.$eval('#status', (status) => status.removeAttribute('data-code'));
      await page.goto(`${baseUrl}#/docs/../public/read-only.txt`);
      await page.waitForSelector('#status[data-code]');
      assert.equal(await page.getAttribute('#status', 'data-code'), '5052');
      assert.equal(await shownText(), 'inside the folder\n');
      assert.equal(new URL(page.url()).hash, '#/docs/folder/inner.txt');
    }],
  ];
  for (const [name, steps] of browsing) await t.test(name, steps);
});

test('on a 390 × 844 phone the toolbar and the status bar stay in view', OPTIONS, async () => {
  const phone = await context.newPage();
  try {
    await phone.setViewportSize({ width: 390, height: 844 });
    writeFixture('/docs/phone.txt', iconvEncode('日本語の文章：漢字、ひらがな、カタカナを含みます。\n'.repeat(300), 'SHIFT_JIS'));
    await phone.goto(`${baseUrl}#/docs/phone.txt`);
    await phone.waitForSelector('#status[data-code]');
    await reopenWith('UTF-8', phone);
    assert.equal(await phone.isVisible('#lossy'), true);
    await phone.click('#editor .cm-content');
    await phone.keyboard.press('Control+End');
    await shot('editor-phone', phone);
    for (const selector of ['.toolbar', '.statusbar', '#save-button', '#status', '#lossy-text', '#editor']) {
      const box = await phone.locator(selector).boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 844 + 0.5, `${selector} out of view: ${JSON.stringify(box)}`);
      assert.ok(box.height >= 12, `${selector} squeezed to ${box.height} px`);
    }
    const width = await phone.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `the page is ${width} px wide`);
  } finally {
    await phone.close();
  }
});

// Whether the element at the middle of SELECTOR's box is the element itself
// (or inside it), that is, nothing covers it.
const uncovered = (on, selector) =>
  on.$eval(selector, (element) => {
    const box = element.getBoundingClientRect();
    return element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
  });

test('on a phone a file is found, opened, searched, edited and saved without typing a path', OPTIONS, async (t) => {
  const phone = await context.newPage();
  const file = writeFixture('/docs/walk/notes.txt', Buffer.from('first line\nsecond line\n'));
  writeFixture('/docs/walk/huge.txt', textOfSize(10 * 1024 * 1024 + 1));
  const rows = [
    ['the file list fills the text area; the toolbar and status line stay uncovered', async () => {
      await phone.setViewportSize({ width: 390, height: 844 });
      await phone.goto(baseUrl);
      await phone.click('#entries button:text-is("docs")');
      await phone.click('#entries button:text-is("walk/")');
      await phone.waitForSelector('#entries a:text-is("notes.txt")');
      await shot('editor-phone-files', phone);
      for (const selector of ['#save-button', '#search-button', '#status']) {
        assert.equal(await uncovered(phone, selector), true, `${selector} is covered`);
      }
    }],
    ['a file that cannot be opened says why where it can be read', async () => {
      await phone.$eval('#status', (status) => status.removeAttribute('data-code'));
      await phone.click('#entries a:text-is("huge.txt")');
      assert.equal((await statusAfterRequest(phone)).code, 5617);
      assert.equal(await uncovered(phone, '#status'), true, 'the error is behind the file list');
    }],
    ['a file picked from the list opens, and the list makes room for the text', async () => {
      await phone.$eval('#status', (status) => status.removeAttribute('data-code'));
      await phone.click('#entries a:text-is("notes.txt")');
      assert.equal((await statusAfterRequest(phone)).code, 0);
      assert.equal(await phone.isVisible('#browser'), false);
      assert.equal(await uncovered(phone, '#editor'), true);
    }],
    ['search and replace, then Save', async () => {
      await phone.click('#search-button');
      await phone.keyboard.type('second');
      await phone.keyboard.press('Enter');
      assert.equal(await phone.textContent('#cursor'), 'Ln 2, Col 7');
      await phone.fill('#editor input[name="replace"]', 'third');
      await phone.click('#editor button[name="replace"]');
      assert.equal(await shownText(phone), 'first line\nthird line\n');
      const saved = await press('#save-button', phone);
      assert.equal(saved.code, 0, saved.text);
      assert.equal(fs.readFileSync(file, 'utf8'), 'first line\nthird line\n');
    }],
  ];
  try {
    for (const [name, run] of rows) await t.test(name, run);
  } finally {
    await phone.close();
  }
});

test('axe-core finds no serious or critical violation, and the page runs under its CSP', OPTIONS, async (t) => {
  const axeSource = fs.readFileSync(path.join(HERE, 'node_modules/axe-core/axe.min.js'), 'utf8');
  const csp = "default-src 'self'; frame-ancestors 'none'";
  const checked = await context.newPage();
  const violations = [];
  try {
    await checked.route('**/*', async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, headers: { ...response.headers(), 'content-security-policy': csp } });
    });
    await checked.addInitScript(() => {
      window.cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    writeFixture('/docs/axe.json', Buffer.from('{"a": 1}\n'));
    const dark = async () => { await checked.emulateMedia({ colorScheme: 'dark' }); };
    const german = async () => {
      await checked.selectOption('#language', 'de');
      await typeInto('x', {}, checked);
      await checked.fill('#file-path', '/docs/utf-8.txt');
      await checked.click('#open-button');
      await checked.waitForSelector('#ask[open]');
    };
    const states = [
      ['the file list', '', null],
      ['dark: the file list', '', dark],
      ['dark: a file with a notice', '#/docs/utf-16le.txt', async () => { await dark(); await reopenWith('UTF-8', checked); }],
      ['dark: the search panel', '#/docs/axe.json', async () => { await dark(); await checked.click('#search-button'); }],
      ['a file with a notice', '#/docs/utf-16le.txt', async () => { await reopenWith('UTF-8', checked); }],
      ['the search panel', '#/docs/axe.json', async () => { await checked.click('#search-button'); }],
      ['a question', '#/docs/axe.json', async () => {
        await typeInto('x', {}, checked);
        await checked.fill('#file-path', '/docs/utf-8.txt');
        await checked.click('#open-button');
        await checked.waitForSelector('#ask[open]');
      }],
      ['German: a question', '#/docs/axe.json', german],
    ];
    for (const [name, hash, act] of states) {
      await t.test(name, async () => {
        await checked.emulateMedia({ colorScheme: 'light' });
        await checked.goto('about:blank');
        await checked.goto(`${baseUrl}${hash}`);
        await checked.waitForSelector(hash ? '#status[data-code]' : '#entries li');
        if (act) await act();
        // (axe-core itself adds a style element: the CSP is checked before it runs.)
        assert.deepEqual(await checked.evaluate(() => window.cspViolations), []);
        await checked.evaluate(axeSource);
        if (name.startsWith('dark')) {
          await shot(`editor-${name.replace(/\W+/g, '-')}`, checked);
          const back = await checked.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
          const [r, g, b] = back.match(/\d+/g).map(Number);
          assert.ok(r + g + b < 150, `the page is not dark: ${back}`);
          // axe-core checks the text; the controls' edges need 3:1 against
          // what is behind them.
          const weak = await checked.evaluate(() => {
            const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
            const lum = (c) => {
              const [r, g, b] = rgb(c).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
              return 0.2126 * r + 0.7152 * g + 0.0722 * b;
            };
            const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
            const behind = (e) => {
              for (let p = e.parentElement; p; p = p.parentElement) {
                const c = getComputedStyle(p).backgroundColor;
                if (!/rgba\(.*, 0\)$/.test(c) && c !== 'transparent') return c;
              }
              return getComputedStyle(document.documentElement).backgroundColor;
            };
            return [...document.querySelectorAll('button, input[type="text"], select')]
              .filter((e) => e.getClientRects().length > 0 && !e.classList.contains('link'))
              .map((e) => [e.id || e.textContent.trim(), ratio(getComputedStyle(e).borderTopColor, behind(e))])
              .filter(([, r]) => r < 3)
              .map(([name, r]) => `${name}: ${r.toFixed(2)}`);
          });
          assert.deepEqual(weak, []);
        }
        const result = await checked.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
        violations.push(...bad);
        assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), []);
      });
    }
    // CodeMirror's own style sheet is in force (a blocked one leaves the
    // gutter without its layout).
    const display = await checked.$eval('#editor', (host) => getComputedStyle(host.shadowRoot.querySelector('.cm-gutters')).display);
    assert.equal(display, 'flex');
  } finally {
    checked.removeAllListeners('dialog');
    checked.on('dialog', (dialog) => dialog.accept());
    await checked.evaluate(() => localStorage.removeItem('text-editor.language')).catch(() => {});
    await checked.close({ runBeforeUnload: false });
  }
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
