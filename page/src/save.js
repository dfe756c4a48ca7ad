// Saving: onto the file that was opened only while it has the version it was
// opened with; the questions a save asks first; what a forced save dropped,
// and a character that the encoding lacks.
import { el } from './dom.js';
import { state, MAX_FILE_BYTES, estimatedBytes, droppedCharacters, offsetOf } from './file-state.js';
import { callProgram, saveBody, base64ToUtf8, mib } from './api.js';
import { view, textToSave, setLanguageFor } from './editor.js';
import {
  setBusy,
  setDirty,
  showStatus,
  reportFailure,
  showProperties,
  hideNotices,
  updateSaveButton,
  updateBomSwitch,
} from './display.js';
import { ask, askPath } from './dialogs.js';
import { addRecent, showHash, currentFolder, listFolder, parentOf } from './files.js';
import { hasMergeMarks } from './merge.js';
import { forgetDraft } from './unsaved.js';
import { showConflict } from './conflict.js';
import { t } from './i18n.js';

// Unsaved edits are saved, dropped or kept as the user says; WHAT is the
// message that names what would drop them, with its PARAMS. Resolves to
// true when the caller may replace the text.
export async function settleEdits(what, params = {}) {
  if (!state.dirty) return true;
  const name = state.file.path || t('theNewText');
  const answer = await ask(t('unsavedTitle'), t(what, { ...params, name }), [
    ['save', t('saveThem')],
    ['discard', t('dropThem')],
    ['cancel', t('cancel')],
  ]);
  if (answer === 'discard') {
    forgetDraft(state.file.path);
    return true;
  }
  // The edits go to the file they belong to (a new text asks for a name).
  if (answer === 'save') return saveFile();
  return false;
}

// Asks for a name, then saves the text there. The file on screen stays as it
// was; the next Save goes to the new name.
export async function saveAs() {
  if (state.busy) return false;
  const folder = currentFolder();
  const initial = state.file.path || (folder ? `${folder}/` : '');
  const path = await askPath(t('saveAsTitle'), t('saveAsText'), initial, t('save'));
  if (path === null) return false;
  return saveFile({ target: path });
}

// Saves the text into the file on screen, by its own path (TARGET: under
// another name); resolves to true when it was stored. Onto the file that was
// opened it goes only while the file still has the version it was opened
// with; OVERWRITE drops that condition (and replaces the file as Force does).
// Under another name it goes only where no file is, or onto the file of
// version REPLACE, which the user agreed to replace.
export async function saveFile({ overwrite = false, encoding = null, target = null, replace = null, force: forced = null } = {}) {
  if (state.busy) return false;
  const { file } = state;
  const path = target || file.path;
  if (!path) return saveAs();
  const sameFile = path === file.path;
  if (sameFile && file.binary && !file.binaryAllowed) {
    showStatus('error', t('binaryNoSave'));
    return false;
  }
  if (sameFile && !file.writable) {
    showStatus('error', t('notWritable'));
    return false;
  }
  // A save without the version replaces a symbolic link with a regular
  // file; the file the link points to keeps its text.
  if (overwrite && sameFile && file.link) {
    const answer = await ask(t('linkTitle'), t('linkText', { path }), [
      ['save', t('linkReplace')],
      ['cancel', t('cancel')],
    ]);
    if (answer !== 'save') return false;
  }
  const saveEncoding = encoding || el.saveEncoding.value;
  const force = (forced ?? el.force.checked) || overwrite;
  if (sameFile && file.lossy && !file.lossyConfirmed) {
    const answer = await ask(t('lossyTitle'), file.lossyReason, [
      ['save', t('lossySave', { encoding: saveEncoding })],
      ['cancel', t('cancel')],
    ]);
    if (answer !== 'save') return false;
    file.lossyConfirmed = true;
  }
  if (file.merged && hasMergeMarks(view.state.doc.toString())) {
    const answer = await ask(t('marksTitle'), t('marksText'), [
      ['save', t('marksSave')],
      ['cancel', t('cancel')],
    ]);
    if (answer !== 'save') return false;
  }
  // The text as sent: the editor stays open to typing while the save runs.
  const sentDoc = view.state.doc;
  const text = textToSave();
  const bytes = new TextEncoder().encode(text);
  const size = bytes.length;
  if (estimatedBytes(text, size, saveEncoding) > MAX_FILE_BYTES) {
    const answer = await ask(t('largeTitle'), t('largeText', { encoding: saveEncoding }), [
      ['save', t('saveAnyway')],
      ['cancel', t('cancel')],
    ]);
    if (answer !== 'save') return false;
  }
  const fields = { act: 'save', file_path: path, encoding: saveEncoding, details: '1' };
  if (force) fields.force_save = '1';
  if (el.keep.checked) fields.keep_permission = '1';
  if (!overwrite && sameFile && file.version !== null) fields.version = file.version;
  if (!sameFile) fields.version = replace ?? '';
  // Force is for this one save.
  el.force.checked = false;
  setBusy(true, size > 1024 * 1024 ? t('savingSize', { path, size: mib(size) }) : t('saving', { path }));
  let reply;
  let stored = null;
  try {
    reply = await callProgram(await saveBody(fields, bytes));
    // After a forced save, what the file holds now, read before the screen
    // may show anything else.
    if (reply.success && force) {
      stored = await callProgram({ act: 'open', file_path: path, encoding: saveEncoding, details: '1' });
    }
  } finally {
    setBusy(false);
  }
  if (!reply.success) {
    if (reply.error_code === 5409 && !sameFile && reply.error_msg === 'changed' && typeof reply.version === 'string' && reply.version !== '') {
      return replaceAsked(path, reply.version, { encoding, overwrite, force });
    }
    reportFailure(reply, 'save');
    if (reply.error_code === 5409 && sameFile) showConflict(reply);
    if (reply.error_code === 5041) offerUtf8(reply, saveEncoding);
    return false;
  }
  el.conflict.hidden = true;
  const firstSave = !sameFile;
  const before = file.path;
  file.path = path;
  file.version = typeof reply.version === 'string' ? reply.version : null;
  file.saveEncoding = saveEncoding;
  file.lossy = false;
  if (firstSave) {
    file.readEncoding = saveEncoding;
    file.chosenEncoding = null;
    file.ascii = false;
    file.writable = true;
    setLanguageFor(path);
  }
  // A file of plain ASCII that now holds other characters is in the save
  // encoding.
  if (file.ascii && /[^\x00-\x7f]/.test(text)) {
    file.ascii = false;
    file.readEncoding = saveEncoding;
  }
  file.bom = el.bom.checked;
  file.lineEnds = el.lineEnds.value;
  file.base = sentDoc.toString();
  file.merged = false;
  // Only a save with the version goes through a link; any other puts a
  // regular file under the name.
  file.link = file.link && sameFile && fields.version !== undefined;
  hideNotices();
  el.link.hidden = !file.link;
  // What was typed while the request ran is not saved yet.
  setDirty(view.state.doc !== sentDoc);
  if (firstSave) forgetDraft(before);
  if (!state.dirty) forgetDraft(path);
  showProperties();
  updateSaveButton();
  addRecent(path);
  showHash();
  showStatus('ok', t('saved', { path, encoding: saveEncoding }), 0);
  if (stored) showStored(stored, path, saveEncoding, text);
  // The file list shows the new size, or the new file.
  if (currentFolder() === parentOf(path)) listFolder(parentOf(path), { quiet: true });
  return true;
}

// A save under another name found a file there: replaced only when the
// user says so, and only the file of VERSION that was found.
async function replaceAsked(path, version, options) {
  const answer = await ask(t('replaceTitle'), t('replaceText', { path }), [
    ['replace', t('replace')],
    ['cancel', t('cancel')],
  ]);
  if (answer !== 'replace') {
    showStatus('ok', t('notSaved', { path }));
    return false;
  }
  return saveFile({ ...options, target: path, replace: version });
}

// After a forced save: when the encoding dropped characters, shows the text
// as stored (REPLY, the file read back) and says what was dropped. Undo
// brings the typed text back.
function showStored(reply, path, encoding, sent) {
  if (!reply.success) return;
  let stored = base64ToUtf8(typeof reply.content === 'string' ? reply.content : '');
  if (typeof reply.version === 'string') state.file.version = reply.version;
  if (stored === sent) return;
  const lost = droppedCharacters(sent, stored);
  if (stored.startsWith('\ufeff')) stored = stored.slice(1);
  const style = el.lineEnds.value;
  const shown = style === 'mixed' ? stored : stored.replace(/\r\n|\r/g, '\n');
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: shown } });
  setDirty(false);
  // The characters themselves, quoted, as a list.
  const list = `${lost.chars.slice(0, 12).map((c) => `“${c}”`).join(', ')}${lost.chars.length > 12 ? ', …' : ''}`;
  el.droppedText.textContent = t('dropped', { count: lost.count, encoding, list });
  el.dropped.hidden = false;
  showStatus('warn', t('savedWithout', { count: lost.count, path, encoding }), 0);
}

// 5041: a character does not fit the encoding. The details name it; the
// page offers UTF-8, which holds every character.
function offerUtf8(reply, encoding) {
  let at = -1;
  if (Number.isInteger(reply.line) && Number.isInteger(reply.column)) {
    // The program counts the byte-order mark the save sent as a character.
    const column = reply.line === 1 && el.bom.checked ? reply.column - 1 : reply.column;
    at = offsetOf(view.state.doc.toString(), reply.line, column);
  }
  let text = t('cannotStore', { encoding });
  if (typeof reply.char === 'string' && at >= 0) {
    // As the editor numbers lines: a file of mixed line ends keeps a CR
    // alone inside its line.
    const line = view.state.doc.lineAt(at);
    const column = [...line.text.slice(0, at - line.from)].length + 1;
    text = t('cannotStoreAt', { char: reply.char, line: line.number, column, encoding });
  } else if (typeof reply.char === 'string') {
    text = t('cannotStoreChar', { char: reply.char, encoding });
  }
  el.droppedText.textContent = text;
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'save-utf8-button';
  button.textContent = t('saveAsUtf8');
  button.addEventListener('click', () => {
    el.saveEncoding.value = 'UTF-8';
    updateBomSwitch();
    saveFile({ encoding: 'UTF-8' });
  });
  el.droppedText.append(' ', button);
  el.dropped.hidden = false;
  if (at >= 0) view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
}
