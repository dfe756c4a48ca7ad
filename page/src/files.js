// The file browser: the shares, a folder's entries by act=list, the
// breadcrumbs, the recent files kept in the browser, and the address that
// names the file on screen (#/docs/notes.txt).
import { el } from './dom.js';
import { state } from './file-state.js';
import { callProgram, mib } from './api.js';
import { describeError, describeFailure } from './messages.js';
import { t } from './i18n.js';

const RECENT_KEY = 'text-editor.recent';
const RECENT_MAX = 10;

export const parentOf = (path) => path.replace(/\/[^/]*$/, '') || '';
let browserFolder = null;

// The folder the list shows ('' for the shares), or null before the first.
export const currentFolder = () => browserFolder;

function encodePath(path) {
  return path.split('/').map(encodeURIComponent).join('/');
}

function fileLink(path, label) {
  const a = document.createElement('a');
  a.href = `#${encodePath(path)}`;
  a.textContent = label;
  a.title = label;
  return a;
}

// Shows the folder PATH ('' for the list of shares).
export async function listFolder(path, { quiet = false } = {}) {
  const fields = { act: 'list' };
  if (path) fields.file_path = path;
  if (!quiet) el.browserStatus.textContent = t('loading');
  const reply = await callProgram(fields);
  // A folder or a crumb picked from the list goes with the old list: the
  // focus then moves to the new one.
  const focusInList = el.browser.contains(document.activeElement);
  if (!reply.success) {
    el.browserStatus.textContent = reply.failure ? describeFailure(reply, 'list') : describeError(reply, 'list');
    if (!quiet) renderBreadcrumbs(path);
    if (focusInList) keepFocusInList();
    return;
  }
  browserFolder = path;
  renderBreadcrumbs(path);
  el.entries.replaceChildren();
  const items = path ? reply.entries || [] : (reply.shares || []).map((s) => ({ ...s, type: 'share' }));
  for (const entry of items) {
    const li = document.createElement('li');
    const full = `${path}/${entry.name}`;
    if (entry.type === 'file' || entry.type === 'link') {
      li.className = 'file';
      li.append(fileLink(full, entry.name));
      const info = document.createElement('span');
      info.className = 'info';
      const parts = [];
      // A link the listing did not follow: opening it follows it.
      if (entry.type === 'link') parts.push(t('linkNotFollowed'));
      else if (Number.isFinite(entry.size)) parts.push(sizeText(entry.size));
      if (Number.isFinite(entry.mtime)) parts.push(new Date(entry.mtime * 1000).toLocaleDateString());
      info.textContent = parts.join(' · ');
      li.append(info);
    } else {
      li.className = entry.type === 'share' ? 'share' : 'folder';
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'link';
      button.textContent = entry.type === 'share' ? entry.name : `${entry.name}/`;
      button.title = button.textContent;
      button.addEventListener('click', () => listFolder(full));
      li.append(button);
    }
    if (entry.writable === false) {
      const mark = document.createElement('span');
      mark.className = 'read-only-mark';
      mark.textContent = t('readOnlyMark');
      li.append(' ', mark);
    }
    el.entries.append(li);
  }
  let note = items.length === 0 ? (path ? t('emptyFolder') : t('noShares')) : '';
  if (reply.truncated) note = t('truncated', { count: items.length });
  // Names that are not UTF-8 cannot be listed; the program counts them.
  if (Number.isInteger(reply.not_text) && reply.not_text > 0) {
    note = [note, t('notText', { count: reply.not_text })].filter(Boolean).join(' ');
  }
  el.browserStatus.textContent = note;
  if (focusInList) keepFocusInList();
}

// When the element that had the focus left the list: the first entry takes
// it, or, in an empty folder, the crumb of the folder above.
function keepFocusInList() {
  if (el.browser.contains(document.activeElement)) return;
  const target = el.entries.querySelector('button, a') || [...el.breadcrumbs.querySelectorAll('button')].pop();
  if (target) target.focus();
}

function renderBreadcrumbs(path) {
  el.breadcrumbs.replaceChildren();
  const crumbs = [['', t('shares')]];
  let at = '';
  for (const part of path.split('/').filter(Boolean)) {
    at += `/${part}`;
    crumbs.push([at, part]);
  }
  crumbs.forEach(([target, label], i) => {
    const li = document.createElement('li');
    if (i === crumbs.length - 1) {
      const span = document.createElement('span');
      span.textContent = label;
      span.setAttribute('aria-current', 'location');
      li.append(span);
    } else {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'link';
      button.textContent = label;
      button.addEventListener('click', () => listFolder(target));
      li.append(button);
    }
    el.breadcrumbs.append(li);
  });
}

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return mib(bytes);
}

function recentFiles() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
    return Array.isArray(list) ? list.filter((p) => typeof p === 'string') : [];
  } catch {
    return [];
  }
}

export function addRecent(path) {
  const list = [path, ...recentFiles().filter((p) => p !== path)].slice(0, RECENT_MAX);
  localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  renderRecent();
}

export function renderRecent() {
  el.recent.replaceChildren();
  for (const path of recentFiles()) {
    const li = document.createElement('li');
    li.append(fileLink(path, path));
    el.recent.append(li);
  }
}

export function setBrowserOpen(open) {
  document.body.classList.toggle('browser-closed', !open);
  el.browserToggle.setAttribute('aria-expanded', String(open));
}

// The address names the file on screen: #/docs/notes.txt.
export function hashPath() {
  const hash = location.hash;
  if (!hash.startsWith('#/')) return null;
  try {
    return decodeURIComponent(hash.slice(1));
  } catch {
    return null;
  }
}

export function showHash() {
  const { path } = state.file;
  const want = path ? `#${encodePath(path)}` : '';
  if (location.hash !== want) window.history.replaceState(null, '', want || location.pathname + location.search);
}
