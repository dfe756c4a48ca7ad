// Opening a file: the request with details=1, the text decoded between the
// user's input, and the file's properties put on screen with it.
import { el } from './dom.js';
import { state, emptyFile, lineEndStyle, NOT_ASCII_COMPATIBLE } from './file-state.js';
import { callProgram, base64ToUtf8Slowly, mib } from './api.js';
import { view, showText, showCursor } from './editor.js';
import {
  setBusy,
  setDirty,
  showStatus,
  reportFailure,
  showProperties,
  showLossy,
  hideNotices,
  updateSaveButton,
  readAsLabel,
} from './display.js';
import { addRecent, showHash, listFolder, parentOf, setBrowserOpen } from './files.js';
import { settleEdits } from './save.js';
import { offerDraft } from './unsaved.js';
import { t } from './i18n.js';

// Opens PATH, after the unsaved edits are settled. ENCODING is "auto" (the
// program detects it) unless the user chose one for this file.
export async function openPath(path, { encoding = 'auto', asked = false } = {}) {
  if (!path) return false;
  if (state.busy) return waitForRequest();
  if (!asked && !(await settleEdits('unsavedOpen', { path }))) {
    showHash();
    return false;
  }
  return openFile(path, encoding);
}

export async function openFile(path, encoding) {
  setBusy(true, t('opening', { path }));
  let reply;
  let text = null;
  try {
    reply = await callProgram({ act: 'open', file_path: path, encoding, details: '1' }, (received) => {
      if (received > 256 * 1024) showStatus('busy', t('openingReceived', { path, size: mib(received) }));
    });
    // Still busy while the text is decoded, so that no other open comes
    // between.
    if (reply.success) {
      try {
        text = await base64ToUtf8Slowly(typeof reply.content === 'string' ? reply.content : '');
      } catch (err) {
        // not Base64: text stays null, reported below
      }
    }
  } finally {
    setBusy(false);
  }
  // A failed open leaves the file on screen as it was, with its path; the
  // error names the path that failed.
  if (!reply.success) {
    el.path.value = state.file.path || '';
    reportFailure(reply, 'open', path);
    showHash();
    return false;
  }
  if (text === null) {
    el.path.value = state.file.path || '';
    showStatus('error', t('damagedReply', { path }));
    return false;
  }
  loadFile(path, encoding, reply, text);
  return true;
}

// Puts an opened file on screen: new text, new undo history, its properties.
function loadFile(path, encoding, reply, text) {
  const readEncoding = String(reply.encoding || '');
  const bom = text.startsWith('\ufeff');
  if (bom) text = text.slice(1);
  const lineEnds = lineEndStyle(text);
  let saveEncoding =
    typeof reply.save_encoding === 'string' && reply.save_encoding !== '' ? reply.save_encoding : readEncoding;
  // A file of plain ASCII is saved as UTF-8 unless the user says otherwise:
  // its bytes are the same until a character beyond ASCII is typed.
  const ascii = !bom && /^[\x00-\x7f]*$/.test(text) && !NOT_ASCII_COMPATIBLE.test(saveEncoding);
  if (ascii) saveEncoding = 'UTF-8';
  const file = {
    ...emptyFile(),
    path,
    version: typeof reply.version === 'string' ? reply.version : null,
    readEncoding,
    chosenEncoding: encoding !== 'auto' ? encoding : null,
    saveEncoding: saveEncoding || 'UTF-8',
    bom: typeof reply.bom === 'boolean' ? reply.bom || bom : bom,
    lineEnds,
    binary: reply.binary === true,
    writable: reply.writable !== false,
    link: reply.link === true,
    lossy: reply.lossless === false && !(typeof reply.save_encoding === 'string' && reply.save_encoding !== ''),
    base: text,
    ascii,
  };
  state.file = file;
  // Force is for one save of one file.
  el.force.checked = false;
  hideNotices();
  showText(text, path, lineEnds, file.binary);
  el.path.value = path;
  showProperties();
  showLossy(reply, reopenWith);
  el.binary.hidden = !file.binary;
  el.readOnly.hidden = file.writable;
  el.link.hidden = !file.link;
  setDirty(false);
  updateSaveButton();
  showCursor();
  addRecent(path);
  showHash();
  const said = [
    file.chosenEncoding
      ? t('openedChosen', { path, encoding: readEncoding })
      : t('opened', { path, encoding: readAsLabel(file, file.saveEncoding) }),
  ];
  if (file.binary) said.push(t('noteBinary'));
  else if (!file.writable) said.push(t('noteReadOnly'));
  if (file.link) said.push(t('noteLink'));
  showStatus(file.binary || file.lossy || file.chosenEncoding ? 'warn' : 'ok', said.join(' '), 0);
  if (window.matchMedia('(max-width: 700px)').matches) setBrowserOpen(false);
  listFolder(parentOf(path), { quiet: true });
  view.focus();
  offerDraft(path);
}

// No other file takes the screen while a request for this one is on its way:
// its reply would be taken for the other file's.
export function waitForRequest() {
  showStatus('busy', t('waitForRequest'));
  showHash();
  return false;
}

// A failed open, or a new file: an empty editor and no file properties.
export function resetEditor() {
  state.file = emptyFile();
  el.force.checked = false;
  hideNotices();
  showText('', '', 'LF', false);
  showProperties();
  setDirty(false);
  updateSaveButton();
  showCursor();
}

export async function reopenWith(encoding) {
  if (!state.file.path) return;
  if (state.busy) {
    waitForRequest();
    return;
  }
  if (!(await settleEdits('unsavedReopen', { encoding }))) return;
  await openFile(state.file.path, encoding);
}
