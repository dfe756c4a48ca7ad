// A save answered 5409: the file changed since it was opened (merge, view
// the differences, reload, overwrite), or another program holds it open for
// writing (save anyway, retry).
import { el } from './dom.js';
import { state } from './file-state.js';
import { callProgram, base64ToUtf8 } from './api.js';
import { view, keepsCrs } from './editor.js';
import { setBusy, showStatus, reportFailure } from './display.js';
import { mergeTexts, showDifferences } from './merge.js';
import { t } from './i18n.js';

export function showConflict(reply) {
  const inUse = reply.error_msg === 'in use';
  el.conflictChanged.textContent = t('conflictChanged');
  el.conflictChanged.hidden = inUse;
  el.conflictInUse.hidden = !inUse;
  for (const button of [el.merge, el.diff, el.reload, el.overwrite]) button.hidden = inUse;
  for (const button of [el.retry, el.saveAnyway]) button.hidden = !inUse;
  // A merge needs the text as it was opened.
  el.merge.hidden = inUse || typeof state.file.base !== 'string';
  el.conflict.hidden = false;
}

// The file on screen as it is now on the server: { text, version } in the
// editor's form (line ends as the editor splits them, no byte-order mark),
// or null after saying why not.
async function readFileNow() {
  const { file } = state;
  // What the status line said stays once the file is read.
  const said = { kind: el.status.className, text: el.status.textContent, code: el.status.dataset.code };
  setBusy(true, t('readingNow', { path: file.path }));
  let reply;
  try {
    reply = await callProgram({ act: 'open', file_path: file.path, encoding: file.chosenEncoding || 'auto', details: '1' });
  } finally {
    setBusy(false);
  }
  if (reply.success) showStatus(said.kind, said.text, said.code === undefined ? undefined : Number(said.code));
  if (!reply.success) {
    reportFailure(reply, 'open');
    return null;
  }
  let text;
  try {
    text = base64ToUtf8(typeof reply.content === 'string' ? reply.content : '');
  } catch {
    showStatus('error', t('damagedReply', { path: file.path }));
    return null;
  }
  if (text.startsWith('\ufeff')) text = text.slice(1);
  if (!keepsCrs()) text = text.replace(/\r\n|\r/g, '\n');
  return { text, version: typeof reply.version === 'string' ? reply.version : null };
}

// Merges the user's edits into the file as it is now; the next save goes
// onto that version.
export async function mergeWithFile() {
  const { file } = state;
  if (state.busy || !file.path || typeof file.base !== 'string') return;
  const path = file.path;
  const now = await readFileNow();
  if (!now || state.file.path !== path) return;
  const { text, conflicts } = mergeTexts(file.base, view.state.doc.toString(), now.text);
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
  file.base = now.text;
  file.version = now.version;
  file.merged = true;
  el.merge.hidden = true;
  el.overwrite.hidden = true;
  el.conflictChanged.textContent = conflicts === 0 ? t('mergedClean') : t('mergedMarked');
  showStatus(conflicts === 0 ? 'ok' : 'warn', t('mergedStatus', { count: conflicts, path }), 0);
  view.focus();
}

export async function showFileDifferences() {
  if (state.busy || !state.file.path) return;
  const now = await readFileNow();
  if (now) showDifferences(now.text, view.state.doc.toString());
}
