// The editor page with a large file, in headless Chromium against the demo
// server, beside an earlier page: how long from the end of the open reply to
// the first screen of text, how long a keystroke takes at the end of the
// text until the next frame is painted, and, while the open and a save of
// the edited text run, what the status line says and the longest task that
// kept the page from answering input. A benchmark, not a test: it prints
// figures and asserts nothing.
//
//   node bench/page.mjs [--old DIR | --old-rev REV] [--report FILE]
//
// DIR holds an earlier built page (index.html, editor.js, ...); REV is a git
// revision whose page folder (page/, or demo/www before the page had a folder
// of its own) holds one that needs no build, such as fbf29e3, the last
// textarea page. Needs root, lighttpd and Chromium, like tests/browser;
// "npm ci" in tests/browser first.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = await import(
  pathToFileURL(path.join(REPO, 'tests/browser/node_modules/playwright-core/index.mjs')).href
);
const args = process.argv.slice(2);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : null);
const pages = [['this page', path.join(REPO, 'build/www')]];
let oldRevDir = null;
if (option('--old')) pages.push(['earlier page', path.resolve(option('--old'))]);
if (option('--old-rev')) {
  const rev = option('--old-rev');
  oldRevDir = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-bench-old-'));
  const hasPageFolder = execFileSync('git', ['-C', REPO, 'ls-tree', '--name-only', rev, 'page']).length > 0;
  const [folder, depth] = hasPageFolder ? ['page', 1] : ['demo/www', 2];
  const archive = execFileSync('git', ['-C', REPO, 'archive', rev, folder], { maxBuffer: 64 << 20 });
  execFileSync('tar', ['-x', '-C', oldRevDir, `--strip-components=${depth}`], { input: archive });
  pages.push([`earlier page (${rev})`, oldRevDir]);
}
const report = option('--report');
const ROUNDS = 3;
const KEYS = 30;

// 10 MiB of UTF-8 in about 117 000 lines.
function largeText() {
  const lines = [];
  let size = 0;
  for (let i = 1; size < 10 * 1024 * 1024 - 200; i++) {
    const line = `${String(i).padStart(6, '0')} Grüße — Привет — 日本語 — lorem ipsum dolor sit amet, elit sed ${i % 97}\n`;
    lines.push(line);
    size += Buffer.byteLength(line);
  }
  return lines.join('');
}

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function serve(www, dataDir, password) {
  const port = await freePort();
  const server = spawn(path.join(REPO, 'demo/run.sh'), [], {
    env: { ...process.env, DEMO_PORT: String(port), DEMO_DATA: dataDir, DEMO_PASSWORD: password, DEMO_WWW: www },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      output += chunk;
      if (output.includes('the text editor is ready at')) resolve();
    };
    server.stdout.on('data', onData);
    server.stderr.on('data', onData);
    server.once('exit', (code) => reject(new Error(`demo server exited (${code}):\n${output}`)));
  });
  return { server, url: `http://127.0.0.1:${port}/` };
}

// In the page: from now on, what the status line says and the tasks longer
// than 50 ms (the browser's long tasks), until watchedSince() is read.
function watch(page) {
  return page.evaluate(() => {
    window.benchStatus = [];
    window.benchTasks = [];
    if (!window.benchObservers) {
      window.benchObservers = true;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.benchTasks.push(e.duration);
      }).observe({ type: 'longtask' });
      const status = document.getElementById('status');
      new MutationObserver(() => window.benchStatus.push(status.textContent)).observe(status, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    }
  });
}

// What the status line said since watch(), with PATTERN (the progress), and
// the longest task, in ms (0: none over 50 ms).
function watchedSince(page, pattern) {
  return page.evaluate((source) => {
    const re = new RegExp(source);
    const progress = [...new Set(window.benchStatus)].filter((t) => re.test(t));
    return { progress, longest: Math.max(0, ...window.benchTasks) };
  }, pattern.source);
}

// In the page: the time from the end of the open reply to the first frame
// that shows the text, in ms.
async function firstScreen(page, isOld) {
  await watch(page);
  await page.evaluate((old) => {
    window.benchShown = new Promise((resolve) => {
      const check = () => {
        const shown = old
          ? document.getElementById('text').value.length > 0
          : document.getElementById('editor').shadowRoot.querySelector('.cm-line')?.textContent.length > 0;
        if (shown) requestAnimationFrame(() => resolve(performance.now()));
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }, isOld);
  if (isOld) {
    await page.fill('#file-path', '/docs/large.txt');
    await page.click('#open-button');
  } else {
    await page.evaluate(() => { location.hash = '#/docs/large.txt'; });
  }
  await page.waitForSelector('#status[data-code]', { timeout: 120000 });
  const times = await page.evaluate(async () => {
    const shown = await window.benchShown;
    // The open's reply is the large one (the page lists the folder after it).
    const reply = performance.getEntriesByType('resource').filter((e) => e.name.includes('txt_editor.cgi'))
      .reduce((a, b) => (b.encodedBodySize > a.encodedBodySize ? b : a));
    return { shown: shown - reply.responseEnd, reply: reply.responseEnd - reply.requestStart };
  });
  return { ...times, ...(await watchedSince(page, /MiB/)) };
}

// Saves the edited text: the time from the click to the reply on the status
// line, in ms, with what was said meanwhile and the longest task.
async function save(page) {
  await watch(page);
  await page.$eval('#status', (status) => status.removeAttribute('data-code'));
  const start = await page.evaluate(() => performance.now());
  await page.click('#save-button');
  await page.waitForSelector('#status[data-code]', { timeout: 120000 });
  const end = await page.evaluate(() => performance.now());
  const code = await page.getAttribute('#status', 'data-code');
  if (code !== '0') throw new Error(`the save failed: ${await page.textContent('#status')}`);
  return { time: end - start, ...(await watchedSince(page, /Saving/)) };
}

// In the page: KEYS keystrokes at the end of the text, each from its keydown
// to the frame after it, in ms.
async function keystrokes(page, isOld) {
  await page.click(isOld ? '#text' : '#editor .cm-content');
  await page.keyboard.press('Control+End');
  await page.evaluate(() => {
    window.benchKeys = [];
    document.addEventListener('keydown', (event) => {
      const start = event.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.benchKeys.push(performance.now() - start), 0));
    }, { capture: true });
  });
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.press('x');
    await page.waitForFunction((n) => window.benchKeys.length >= n, i + 1, { timeout: 60000 });
  }
  return page.evaluate(() => window.benchKeys);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-bench-'));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-bench-chromium-'));
const password = randomBytes(12).toString('base64url');
const text = largeText();
const rows = [];
try {
  for (const [name, www] of pages) {
    const { server, url } = await serve(www, dataDir, password);
    try {
      const file = path.join(dataDir, 'volume1/docs/large.txt');
      const owner = fs.statSync(path.dirname(file));
      fs.writeFileSync(file, text);
      fs.chownSync(file, owner.uid, owner.gid);
      const shown = [];
      const replies = [];
      const keys = [];
      const openLongest = [];
      const openProgress = [];
      const saves = [];
      for (let round = 0; round < ROUNDS; round++) {
        const context = await chromium.launchPersistentContext(profile, {
          executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
          headless: true,
          chromiumSandbox: false,
          args: ['--disable-gpu'],
          httpCredentials: { username: 'demo', password },
          viewport: { width: 1100, height: 760 },
        });
        try {
          const page = context.pages()[0] || (await context.newPage());
          await page.goto(url);
          const isOld = (await page.$('textarea#text')) !== null;
          const first = await firstScreen(page, isOld);
          shown.push(first.shown);
          replies.push(first.reply);
          openLongest.push(first.longest);
          openProgress.push(first.progress.length);
          keys.push(...(await keystrokes(page, isOld)));
          saves.push(await save(page));
        } finally {
          await context.close();
        }
      }
      rows.push({
        name,
        shown: median(shown),
        reply: median(replies),
        key: median(keys),
        keyMax: Math.max(...keys),
        openLongest: median(openLongest),
        openProgress: median(openProgress),
        save: median(saves.map((v) => v.time)),
        saveLongest: median(saves.map((v) => v.longest)),
        saveProgress: saves[saves.length - 1].progress,
      });
    } finally {
      server.kill('SIGTERM');
      await new Promise((resolve) => server.once('exit', resolve));
    }
  }
} finally {
  fs.rmSync(dataDir, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
  if (oldRevDir) fs.rmSync(oldRevDir, { recursive: true, force: true });
}

const lines = text.split('\n').length - 1;
const chromiumVersion = execFileSync(process.env.CHROMIUM || 'chromium', ['--version']).toString().trim();
const out = [
  `A ${(Buffer.byteLength(text) / 1048576).toFixed(2)} MiB UTF-8 file of ${lines} lines, ${chromiumVersion}, headless,`,
  `1100 x 760; medians of ${ROUNDS} opens, ${ROUNDS * KEYS} keystrokes at the end of the text and ${ROUNDS} saves`,
  'of the edited text.',
  '',
  '| page | open reply (request to last byte) | reply to first screen | keystroke to next frame (median / max) |',
  '| --- | --- | --- | --- |',
  ...rows.map((r) => `| ${r.name} | ${r.reply.toFixed(0)} ms | ${r.shown.toFixed(0)} ms | ${r.key.toFixed(1)} ms / ${r.keyMax.toFixed(1)} ms |`),
  '',
  'While the open and the save run: the progress the status line shows (during the open, the',
  'number of updates that count the MiB received; during the save, what it says) and the longest',
  'task that kept the page from answering input (0: none over 50 ms).',
  '',
  '| page | open: progress updates | open: longest task | save: click to reply | save: status line | save: longest task |',
  '| --- | --- | --- | --- | --- | --- |',
  ...rows.map(
    (r) =>
      `| ${r.name} | ${r.openProgress} | ${r.openLongest.toFixed(0)} ms | ${r.save.toFixed(0)} ms | ` +
      `${r.saveProgress.map((t) => `"${t.replace(/\|/g, '\\|')}"`).join(', ') || 'nothing'} | ${r.saveLongest.toFixed(0)} ms |`,
  ),
  '',
];
console.log(out.join('\n'));
if (report) {
  fs.writeFileSync(report, `# The editor page with a large file\n\n\`node bench/page.mjs ${args.join(' ')}\`\n\n${out.join('\n')}`);
}
