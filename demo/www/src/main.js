// The editor page: opens a file through the CGI program, shows its text in a
// CodeMirror editor and stores the edited text back. Between the page and the
// program the text is always Base64 of its UTF-8 form; the program converts it
// from and to the file's own encoding. The page opens with details=1 and
// saves back with the version it was given, so that a file someone else saved
// meanwhile is not overwritten without the user's word.
//
// What the page keeps of a file apart from its text: the encoding it was read
// in and the one a save uses, its byte-order mark, its line-end style, and
// whether it is binary or read-only for this user. None of them changes
// unless the user changes it, and no save changes bytes the user did not
// touch without asking first.
import { EditorState, Compartment } from '@codemirror/state';
import {
  EditorView,
  keymap,
  lineNumbers,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  drawSelection,
} from '@codemirror/view';
import { history, historyKeymap, defaultKeymap, insertTab, indentLess } from '@codemirror/commands';
import { search, searchKeymap, openSearchPanel, gotoLine, highlightSelectionMatches } from '@codemirror/search';
import { syntaxHighlighting, defaultHighlightStyle } from '@codemirror/language';
import { languageFor } from './languages.js';
import { describeError, describeFailure } from './messages.js';

const PROGRAM_URL = 'cgi-bin/txt_editor.cgi';
const MAX_FILE_BYTES = 10 * 1024 * 1024;
const RECENT_KEY = 'text-editor.recent';
const WRAP_KEY = 'text-editor.wrap';
const RECENT_MAX = 10;
// Bytes per btoa() call: a multiple of 3, so the pieces join into one valid
// Base64 text, and small enough for String.fromCharCode.apply.
const BASE64_CHUNK = 3 * 4096;
// Bytes of a save's text turned into its request body between two looks at
// the user's input (a multiple of BASE64_CHUNK), so that a large save keeps
// the page answering.
const BODY_SLICE = BASE64_CHUNK * 64;
// Characters of an open's Base64 decoded between two looks at the user's
// input: a multiple of 4, so that each slice decodes alone.
const DECODE_SLICE = 4 * 256 * 1024;
// Base64's characters that a form value must escape.
const FORM_ESCAPE = { '+': '%2B', '/': '%2F', '=': '%3D' };

const ENCODINGS = [
  'UTF-8', 'UTF-16', 'UTF-16LE', 'UTF-16BE', 'ISO-8859-1', 'ISO-8859-2', 'ISO-8859-5',
  'ISO-8859-7', 'ISO-8859-15', 'windows-1250', 'windows-1251', 'windows-1252', 'KOI8-R',
  'Shift_JIS', 'EUC-JP', 'ISO-2022-JP', 'EUC-KR', 'GB18030', 'Big5',
];
// Encodings in which ASCII text has the same bytes as in UTF-8.
const NOT_ASCII_COMPATIBLE = /^(UTF-16|UTF-32|UCS-|UTF-7)/i;
const SEPARATOR = { LF: '\n', CRLF: '\r\n', CR: '\r' };

const $ = (id) => document.getElementById(id);
const el = {
  form: $('file-form'),
  path: $('file-path'),
  open: $('open-button'),
  newFile: $('new-button'),
  save: $('save-button'),
  force: $('force-save'),
  keep: $('keep-permission'),
  searchButton: $('search-button'),
  gotoButton: $('goto-button'),
  wrap: $('wrap-button'),
  dirtyMark: $('dirty-mark'),
  conflict: $('conflict'),
  reload: $('reload-button'),
  overwrite: $('overwrite-button'),
  lossy: $('lossy'),
  lossyText: $('lossy-text'),
  reopenRow: $('reopen-row'),
  reopenList: $('reopen-list'),
  binary: $('binary'),
  binaryEdit: $('binary-edit-button'),
  readOnly: $('read-only'),
  link: $('link'),
  dropped: $('dropped'),
  droppedText: $('dropped-text'),
  browser: $('browser'),
  browserToggle: $('browser-toggle'),
  breadcrumbs: $('breadcrumbs'),
  entries: $('entries'),
  browserStatus: $('browser-status'),
  recent: $('recent'),
  editorHost: $('editor'),
  status: $('status'),
  cursor: $('cursor'),
  fileEncoding: $('file-encoding'),
  reopenButton: $('reopen-button'),
  reopenPanel: $('reopen-panel'),
  reopenEncoding: $('reopen-encoding'),
  reopenGo: $('reopen-go'),
  reopenCancel: $('reopen-cancel'),
  saveEncoding: $('save-encoding'),
  lineEnds: $('line-ends'),
  bom: $('bom'),
  ask: $('ask'),
  askTitle: $('ask-title'),
  askText: $('ask-text'),
  askButtons: $('ask-buttons'),
};

// ------------------------------------------------------------------ state

// What the last successful open (or save) told of the file on screen.
function emptyFile() {
  return {
    path: null, // the file that was opened or last saved
    version: null, // its version then, when the program gave one
    readEncoding: null, // what the program read it as
    chosenEncoding: null, // the encoding the user asked to read it in, if any
    saveEncoding: 'UTF-8', // the name that saves it back unchanged
    bom: false,
    lineEnds: 'LF',
    binary: false,
    binaryAllowed: false,
    writable: true,
    link: false, // the path is a symbolic link: a versioned save writes its target
    lossy: false, // a save of the unedited text changes its bytes
    lossyConfirmed: false,
    lossyReason: '',
  };
}
let file = emptyFile();
let dirty = false;
let busy = false;

// ----------------------------------------------------------------- editor

const wrapping = new Compartment();
const language = new Compartment();
const lineSplit = new Compartment();
const readOnly = new Compartment();
let wrapOn = localStorage.getItem(WRAP_KEY) === '1';

// The editor lives in a shadow root: CodeMirror's style sheets then go in as
// constructed sheets, which a page's Content-Security-Policy allows, where
// style elements would need 'unsafe-inline'.
const shadow = el.editorHost.attachShadow({ mode: 'open' });
const viewStyle = document.createElement('link');
viewStyle.rel = 'stylesheet';
viewStyle.href = 'editor-view.css';
const viewParent = document.createElement('div');
viewParent.className = 'host';
shadow.append(viewStyle, viewParent);

const theme = EditorView.theme({
  '&': { height: '100%' },
  '.cm-scroller': { fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace' },
});

function extensions(fileName, lineEnds, locked) {
  const lang = languageFor(fileName);
  return [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightActiveLine(),
    highlightSpecialChars({ addSpecialChars: /[\u200b-\u200f\u2028-\u202e\u2060-\u2064\ufeff]/ }),
    drawSelection(),
    history(),
    search({ top: true }),
    highlightSelectionMatches(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    keymap.of([
      { key: 'Tab', run: insertTab, shift: indentLess },
      { key: 'Mod-s', run: () => (saveFile(), true), preventDefault: true },
      ...searchKeymap,
      ...historyKeymap,
      ...defaultKeymap,
    ]),
    wrapping.of(wrapOn ? EditorView.lineWrapping : []),
    language.of(lang ? lang.support : []),
    // A file whose lines end in more than one way keeps every CR as a
    // character of its line, so that each line keeps its own end.
    lineSplit.of(lineEnds === 'mixed' ? EditorState.lineSeparator.of('\n') : []),
    readOnly.of(locked ? [EditorState.readOnly.of(true)] : []),
    EditorView.contentAttributes.of({ 'aria-label': 'File text' }),
    theme,
    EditorView.updateListener.of((update) => {
      if (update.docChanged && !dirty) setDirty(true);
      if (update.docChanged || update.selectionSet) showCursor(update.state);
    }),
  ];
}

const view = new EditorView({
  parent: viewParent,
  root: shadow,
  state: EditorState.create({ doc: '', extensions: extensions('', 'LF', false) }),
});

// The scrolled box takes the focus too, so that a keyboard can scroll a
// read-only text.
view.scrollDOM.tabIndex = 0;

// For the page's tests and the benchmark: the text as the editor holds it.
el.editorHost.textEditor = {
  text: () => view.state.doc.toString(),
  view,
};

function showCursor(state) {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  const column = [...line.text.slice(0, head - line.from)].length + 1;
  el.cursor.textContent = `Ln ${line.number}, Col ${column}`;
}

// ------------------------------------------------------------- text forms

// The line-end style of a text: LF, CRLF, CR, mixed, or none.
function lineEndStyle(text) {
  let crlf = 0;
  let cr = 0;
  let lf = 0;
  const re = /\r\n|\r|\n/g;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m[0] === '\r\n') crlf++;
    else if (m[0] === '\r') cr++;
    else lf++;
    if ((crlf > 0) + (cr > 0) + (lf > 0) > 1) return 'mixed';
  }
  if (crlf) return 'CRLF';
  if (cr) return 'CR';
  if (lf) return 'LF';
  return 'none';
}

// The text a save sends: the editor's lines joined with the file's line
// ends, behind the byte-order mark when the file has one.
function textToSave() {
  const doc = view.state.doc;
  const style = el.lineEnds.value;
  const separator = style === 'mixed' ? '\n' : SEPARATOR[style] || '\n';
  const body = doc.sliceString(0, doc.length, separator);
  return el.bom.checked ? `\ufeff${body}` : body;
}

// Resolves in a task of its own, after the input that waits. (A message,
// unlike a timer, is not slowed down while the tab is in the background.)
function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// The form body of a save: FIELDS, then BYTES as the content's Base64, built
// a slice at a time between the user's input.
async function saveBody(fields, bytes) {
  const parts = [new URLSearchParams(fields).toString(), '&content='];
  for (let at = 0; at < bytes.length; at += BODY_SLICE) {
    const end = Math.min(at + BODY_SLICE, bytes.length);
    const pieces = [];
    for (let i = at; i < end; i += BASE64_CHUNK) {
      pieces.push(btoa(String.fromCharCode.apply(null, bytes.subarray(i, Math.min(i + BASE64_CHUNK, end)))));
    }
    parts.push(pieces.join('').replace(/[+/=]/g, (c) => FORM_ESCAPE[c]));
    if (end < bytes.length) await nextTask();
  }
  return new Blob(parts);
}

function base64Bytes(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function utf8Text(bytes) {
  // ignoreBOM keeps a leading byte-order mark in the text; the page takes it
  // off as a property of the file.
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
}

function base64ToUtf8(base64) {
  return utf8Text(base64Bytes(base64));
}

// The same, a slice at a time between the user's input, for a large open.
// Throws as atob() does on a text that is not Base64.
async function base64ToUtf8Slowly(base64) {
  if (base64.length <= DECODE_SLICE) return base64ToUtf8(base64);
  const pieces = [];
  let size = 0;
  for (let at = 0; at < base64.length; at += DECODE_SLICE) {
    if (at > 0) await nextTask();
    const bytes = base64Bytes(base64.slice(at, at + DECODE_SLICE));
    pieces.push(bytes);
    size += bytes.length;
  }
  await nextTask();
  return utf8Text(joinBytes(pieces, size));
}

// The byte arrays PIECES, SIZE bytes in all, as one.
function joinBytes(pieces, size) {
  const all = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    all.set(piece, at);
    at += piece.length;
  }
  return all;
}

// About how many bytes TEXT takes in ENCODING (for the size warning).
function estimatedBytes(text, utf8Size, encoding) {
  if (/^UTF-8$/i.test(encoding)) return utf8Size;
  if (/^(UTF-16|UCS-2)/i.test(encoding)) return text.length * 2;
  if (/^(UTF-32|UCS-4)/i.test(encoding)) return [...text].length * 4;
  if (/^(Shift_JIS|EUC|GB|Big5|ISO-2022)/i.test(encoding)) return Math.min(utf8Size, text.length * 2);
  return text.length;
}

// ---------------------------------------------------------------- display

function setDirty(on) {
  dirty = on;
  el.dirtyMark.hidden = !on;
  const title = file.path ? `${file.path.split('/').pop()} – ${file.path} – Text editor` : 'Text editor';
  document.title = on ? `● ${title}` : title;
}

function showStatus(kind, message, code) {
  el.status.className = kind;
  el.status.textContent = message;
  if (code === undefined) el.status.removeAttribute('data-code');
  else el.status.dataset.code = String(code);
}

function setBusy(on, message) {
  busy = on;
  // A button that is disabled while the request runs loses the focus; it
  // goes back to the text.
  if (!on && (document.activeElement === document.body || document.activeElement === null)) view.focus();
  for (const button of [el.open, el.save, el.reload, el.overwrite, el.reopenGo, el.newFile]) {
    button.disabled = on;
  }
  if (!on) updateSaveButton();
  if (on) showStatus('busy', message || 'Working…');
}

function updateSaveButton() {
  const blocked = (!file.writable && el.path.value.trim() === file.path) || (file.binary && !file.binaryAllowed);
  el.save.disabled = busy || blocked;
  el.save.title = blocked ? 'This file cannot be saved here: see the notice above' : '';
}

function fillEncodings(select, names, selected) {
  select.replaceChildren();
  const all = [...names];
  if (selected && !all.includes(selected)) all.unshift(selected);
  for (const name of all) select.append(new Option(name, name, false, name === selected));
}

// The file properties in the status bar: read as, save as, line ends, BOM.
function showProperties() {
  el.fileEncoding.textContent = file.path
    ? file.chosenEncoding
      ? `${file.readEncoding} (chosen)`
      : file.readEncoding
    : '(nothing opened)';
  fillEncodings(el.saveEncoding, ENCODINGS, file.saveEncoding);
  el.lineEnds.querySelector('option[value="mixed"]').hidden = file.lineEnds !== 'mixed';
  el.lineEnds.value = file.lineEnds === 'none' ? 'LF' : file.lineEnds;
  el.bom.checked = file.bom;
  updateBomSwitch();
}

function updateBomSwitch() {
  // Only Unicode encodings have a byte-order mark.
  el.bom.disabled = !/^UTF-/i.test(el.saveEncoding.value);
  if (el.bom.disabled) el.bom.checked = false;
}

function hideNotices() {
  const notices = [el.conflict, el.lossy, el.binary, el.readOnly, el.link, el.dropped];
  // A button that goes away with its notice hands the focus to the text.
  const focusInNotice = notices.some((notice) => notice.contains(document.activeElement));
  for (const notice of notices) notice.hidden = true;
  if (focusInNotice) view.focus();
}

// A second opinion and the detector's other readings, with the warning that
// a save changes bytes the user did not edit.
function showLossy(reply) {
  if (!file.lossy) return;
  let text =
    `Saving will change bytes you did not edit: read as ${file.readEncoding}, this file ` +
    'does not convert back to the same bytes (some bytes were not valid in that encoding, ' +
    'or are written differently). The first save asks before it goes ahead.';
  if (typeof reply.suggestion === 'string' && reply.suggestion !== '') {
    text += ` Read as ${reply.suggestion} instead, it is saved back unchanged.`;
  }
  file.lossyReason = text;
  el.lossyText.textContent = text;
  el.reopenList.replaceChildren();
  const offers = [];
  if (typeof reply.suggestion === 'string' && reply.suggestion !== '') offers.push(reply.suggestion);
  for (const c of Array.isArray(reply.candidates) ? reply.candidates : []) {
    if (c && typeof c.encoding === 'string' && !offers.includes(c.encoding)) offers.push(c.encoding);
  }
  for (const encoding of offers.filter((e) => e !== file.readEncoding).slice(0, 5)) {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.encoding = encoding;
    button.textContent = encoding;
    button.addEventListener('click', () => reopenWith(encoding));
    el.reopenList.append(button);
  }
  el.reopenRow.hidden = el.reopenList.childElementCount === 0;
  el.lossy.hidden = false;
}

// ---------------------------------------------------------------- dialogs

// Asks the user; resolves to the value of the button pressed (the last
// button, "cancel", for Escape).
function ask(title, text, buttons) {
  return new Promise((resolve) => {
    const before = document.activeElement;
    el.askTitle.textContent = title;
    el.askText.textContent = text;
    el.askButtons.replaceChildren();
    for (const [value, label] of buttons) {
      const button = document.createElement('button');
      button.value = value;
      button.textContent = label;
      button.dataset.answer = value;
      el.askButtons.append(button);
    }
    el.ask.returnValue = '';
    el.ask.addEventListener(
      'close',
      () => {
        resolve(el.ask.returnValue || buttons[buttons.length - 1][0]);
        if (before && before.focus) before.focus();
      },
      { once: true },
    );
    el.ask.showModal();
    el.askButtons.querySelector('button').focus();
  });
}

// Unsaved edits are saved, dropped or kept as the user says. Resolves to
// true when the caller may replace the text.
async function settleEdits(what) {
  if (!dirty) return true;
  const name = file.path || 'the new text';
  const answer = await ask(
    'Unsaved changes',
    `${name} has changes that are not saved. ${what} would drop them.`,
    [
      ['save', 'Save them'],
      ['discard', 'Drop them'],
      ['cancel', 'Cancel'],
    ],
  );
  if (answer === 'discard') return true;
  if (answer === 'save') {
    if (!file.path) {
      showStatus('error', 'Name the file first: type its path in the path field, then Save.');
      return false;
    }
    // The edits go to the file they belong to, whatever the path field says now.
    return saveFile({ target: file.path });
  }
  return false;
}

// ---------------------------------------------------------------- program

// Sends one request to the program: FIELDS, or a form body already built (a
// Blob). Resolves to the reply object, or to { failure, httpStatus } when
// there is no usable reply. ONPROGRESS(bytes) is called while a long reply
// arrives.
async function callProgram(fields, onProgress) {
  let response;
  try {
    response = await fetch(PROGRAM_URL, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: fields instanceof Blob ? fields : new URLSearchParams(fields).toString(),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (err) {
    return { failure: 'network', detail: err.message };
  }
  let body;
  try {
    if (onProgress && response.body) {
      const reader = response.body.getReader();
      const chunks = [];
      let received = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks.push(value);
        received += value.length;
        onProgress(received);
      }
      body = new TextDecoder().decode(joinBytes(chunks, received));
    } else {
      body = await response.text();
    }
  } catch (err) {
    return { failure: 'network', detail: err.message };
  }
  if (!response.ok) return { failure: 'http', httpStatus: response.status, detail: response.statusText };
  try {
    const reply = JSON.parse(body);
    if (reply && typeof reply === 'object' && typeof reply.success === 'boolean') return reply;
  } catch (err) {
    // reported below
  }
  return { failure: 'reply', detail: body.slice(0, 200) };
}

function reportFailure(reply, action) {
  if (reply.failure) showStatus('error', describeFailure(reply, action));
  else showStatus('error', describeError(reply, action), reply.error_code);
}

const mib = (bytes) => `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;

// ------------------------------------------------------------------- open

// Opens PATH, after the unsaved edits are settled. ENCODING is "auto" (the
// program detects it) unless the user chose one for this file.
async function openPath(path, { encoding = 'auto', asked = false } = {}) {
  if (!path) return false;
  if (busy) return waitForRequest();
  if (!asked && !(await settleEdits(`Opening ${path}`))) {
    showHash();
    return false;
  }
  return openFile(path, encoding);
}

async function openFile(path, encoding) {
  setBusy(true, `Opening ${path}…`);
  let reply;
  let text = null;
  try {
    reply = await callProgram({ act: 'open', file_path: path, encoding, details: '1' }, (received) => {
      if (received > 256 * 1024) showStatus('busy', `Opening ${path}… ${mib(received)} received`);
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
  if (!reply.success) {
    resetEditor();
    el.path.value = path;
    reportFailure(reply, 'open');
    showHash();
    return false;
  }
  if (text === null) {
    resetEditor();
    showStatus('error', `The reply of the server is damaged (the text is not valid Base64). Try again.`);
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
  if (!bom && /^[\x00-\x7f]*$/.test(text) && !NOT_ASCII_COMPATIBLE.test(saveEncoding)) saveEncoding = 'UTF-8';
  file = {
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
  };
  hideNotices();
  view.setState(
    EditorState.create({ doc: text, extensions: extensions(path, lineEnds, file.binary) }),
  );
  view.scrollDOM.scrollTop = 0;
  view.scrollDOM.scrollLeft = 0;
  el.path.value = path;
  showProperties();
  showLossy(reply);
  el.binary.hidden = !file.binary;
  el.readOnly.hidden = file.writable;
  el.link.hidden = !file.link;
  setDirty(false);
  updateSaveButton();
  showCursor(view.state);
  addRecent(path);
  showHash();
  const notes = [];
  if (file.chosenEncoding) notes.push(`read as ${readEncoding}, as you chose`);
  else notes.push(`read as ${readEncoding}`);
  if (file.binary) notes.push('binary: read-only');
  else if (!file.writable) notes.push('read-only for you');
  if (file.link) notes.push('a symbolic link');
  showStatus(file.binary || file.lossy || file.chosenEncoding ? 'warn' : 'ok', `Opened ${path} (${notes.join('; ')}).`, 0);
  if (window.matchMedia('(max-width: 700px)').matches) setBrowserOpen(false);
  listFolder(parentOf(path), { quiet: true });
  view.focus();
}

// No other file takes the screen while a request for this one is on its way:
// its reply would be taken for the other file's.
function waitForRequest() {
  showStatus('busy', 'Wait until the request under way is answered, then open the file again.');
  showHash();
  return false;
}

// A failed open, or a new file: an empty editor and no file properties.
function resetEditor() {
  file = emptyFile();
  hideNotices();
  view.setState(EditorState.create({ doc: '', extensions: extensions('', 'LF', false) }));
  showProperties();
  setDirty(false);
  updateSaveButton();
  showCursor(view.state);
}

async function reopenWith(encoding) {
  if (!file.path) return;
  if (busy) {
    waitForRequest();
    return;
  }
  if (!(await settleEdits(`Reading the file again as ${encoding}`))) return;
  await openFile(file.path, encoding);
}

// ------------------------------------------------------------------- save

// Saves the text; resolves to true when it was stored. Onto the file that was
// opened it goes only while the file still has the version it was opened
// with; OVERWRITE drops that condition (and replaces the file as Force does).
async function saveFile({ overwrite = false, encoding = null, target = null } = {}) {
  if (busy) return false;
  const path = target || el.path.value.trim();
  if (path === '') {
    showStatus('error', 'Name the file first: type a path such as /docs/notes.txt in the path field, then Save.');
    el.path.focus();
    return false;
  }
  const sameFile = path === file.path;
  if (sameFile && file.binary && !file.binaryAllowed) {
    showStatus('error', 'This file is binary and shown read-only; press "Edit it anyway" first.');
    return false;
  }
  if (sameFile && !file.writable) {
    showStatus('error', 'You may not save over this file. Type another path to save your text there.');
    el.path.focus();
    return false;
  }
  // A save without the version replaces a symbolic link with a regular
  // file; the file the link points to keeps its text.
  if (overwrite && sameFile && file.link) {
    const answer = await ask(
      'Replace the link with a regular file?',
      `${path} is a symbolic link. Overwriting puts your text in a new regular file under this name, ` +
        'in place of the link; the file the link points to keeps the text it has now.',
      [
        ['save', 'Replace the link with my text'],
        ['cancel', 'Cancel'],
      ],
    );
    if (answer !== 'save') return false;
  }
  const saveAs = encoding || el.saveEncoding.value;
  const force = el.force.checked || overwrite;
  if (sameFile && file.lossy && !file.lossyConfirmed) {
    const answer = await ask('Save changes bytes you did not edit', file.lossyReason, [
      ['save', `Save as ${saveAs} anyway`],
      ['cancel', 'Cancel'],
    ]);
    if (answer !== 'save') return false;
    file.lossyConfirmed = true;
  }
  // The text as sent: the editor stays open to typing while the save runs.
  const sentDoc = view.state.doc;
  const text = textToSave();
  const bytes = new TextEncoder().encode(text);
  const size = bytes.length;
  if (estimatedBytes(text, size, saveAs) > MAX_FILE_BYTES) {
    const answer = await ask(
      'The file will be too large for the editor',
      `Saved as ${saveAs}, the file will be larger than 10 MiB: it saves, but the editor cannot open it again.`,
      [
        ['save', 'Save anyway'],
        ['cancel', 'Cancel'],
      ],
    );
    if (answer !== 'save') return false;
  }
  const fields = { act: 'save', file_path: path, encoding: saveAs, details: '1' };
  if (force) fields.force_save = '1';
  if (el.keep.checked) fields.keep_permission = '1';
  if (!overwrite && sameFile && file.version !== null) fields.version = file.version;
  // Force is for this one save.
  el.force.checked = false;
  setBusy(true, size > 1024 * 1024 ? `Saving ${path} (${mib(size)})…` : `Saving ${path}…`);
  let reply;
  let stored = null;
  try {
    reply = await callProgram(await saveBody(fields, bytes));
    // After a forced save, what the file holds now, read before the screen
    // may show anything else.
    if (reply.success && force) {
      stored = await callProgram({ act: 'open', file_path: path, encoding: saveAs, details: '1' });
    }
  } finally {
    setBusy(false);
  }
  if (!reply.success) {
    el.conflict.hidden = reply.error_code !== 5409;
    reportFailure(reply, 'save');
    if (reply.error_code === 5041) offerUtf8(reply, saveAs);
    return false;
  }
  const firstSave = !sameFile;
  file.path = path;
  file.version = typeof reply.version === 'string' ? reply.version : null;
  file.saveEncoding = saveAs;
  file.lossy = false;
  if (firstSave) {
    file.readEncoding = saveAs;
    file.chosenEncoding = null;
    file.writable = true;
    view.dispatch({ effects: language.reconfigure(languageFor(path)?.support || []) });
  }
  file.bom = el.bom.checked;
  file.lineEnds = el.lineEnds.value;
  // Only a save with the version goes through a link; any other puts a
  // regular file under the name.
  file.link = file.link && sameFile && fields.version !== undefined;
  hideNotices();
  el.link.hidden = !file.link;
  // What was typed while the request ran is not saved yet.
  setDirty(view.state.doc !== sentDoc);
  showProperties();
  updateSaveButton();
  addRecent(path);
  showHash();
  showStatus('ok', `Saved ${path} as ${saveAs}.`, 0);
  if (stored) showStored(stored, path, saveAs, text);
  return true;
}

// After a forced save: when the encoding dropped characters, shows the text
// as stored (REPLY, the file read back) and says what was dropped. Undo
// brings the typed text back.
function showStored(reply, path, encoding, sent) {
  if (!reply.success) return;
  let stored = base64ToUtf8(typeof reply.content === 'string' ? reply.content : '');
  if (typeof reply.version === 'string') file.version = reply.version;
  if (stored === sent) return;
  const lost = droppedCharacters(sent, stored);
  if (stored.startsWith('\ufeff')) stored = stored.slice(1);
  const style = el.lineEnds.value;
  const shown = style === 'mixed' ? stored : stored.replace(/\r\n|\r/g, '\n');
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: shown } });
  setDirty(false);
  const list = lost.chars.slice(0, 12).map((c) => `“${c}”`).join(', ');
  el.droppedText.textContent =
    `The save dropped ${lost.count} character${lost.count === 1 ? '' : 's'} that ${encoding} cannot store ` +
    `(${list}${lost.chars.length > 12 ? ', …' : ''}). The editor now shows the text as stored. ` +
    'Undo (Ctrl+Z) brings your text back; save it as UTF-8 to keep every character.';
  el.dropped.hidden = false;
  showStatus('warn', `Saved ${path} as ${encoding}, without ${lost.count} character${lost.count === 1 ? '' : 's'}.`, 0);
}

// The characters of SENT that STORED lacks, by count.
function droppedCharacters(sent, stored) {
  const counts = new Map();
  for (const ch of sent) counts.set(ch, (counts.get(ch) || 0) + 1);
  for (const ch of stored) if (counts.has(ch)) counts.set(ch, counts.get(ch) - 1);
  const chars = [];
  let count = 0;
  for (const [ch, n] of counts) {
    if (n > 0) {
      chars.push(ch);
      count += n;
    }
  }
  return { chars, count };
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
  let where = '';
  if (typeof reply.char === 'string') {
    where = `“${reply.char}”`;
    if (at >= 0) {
      // As the editor numbers lines: a file of mixed line ends keeps a CR
      // alone inside its line.
      const line = view.state.doc.lineAt(at);
      where += ` at line ${line.number}, column ${[...line.text.slice(0, at - line.from)].length + 1}`;
    }
    where += ' ';
  }
  el.droppedText.textContent =
    `The character ${where}cannot be stored in ${encoding}. Save as UTF-8 to keep every character, ` +
    'or tick Force to save without such characters.';
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'save-utf8-button';
  button.textContent = 'Save as UTF-8';
  button.addEventListener('click', () => {
    el.saveEncoding.value = 'UTF-8';
    updateBomSwitch();
    saveFile({ encoding: 'UTF-8' });
  });
  el.droppedText.append(' ', button);
  el.dropped.hidden = false;
  if (at >= 0) view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
}

// The offset in TEXT of LINE and COLUMN as the program counts them (lines end
// at CR LF, CR and LF; columns count characters), or -1 past the text.
function offsetOf(text, line, column) {
  let at = 0;
  const lineEnd = /\r\n|\r|\n/g;
  for (let n = 1; n < line; n++) {
    lineEnd.lastIndex = at;
    const m = lineEnd.exec(text);
    if (m === null) return -1;
    at = m.index + m[0].length;
  }
  for (let c = 1; c < column; c++) {
    if (at >= text.length) return -1;
    at += text.codePointAt(at) > 0xffff ? 2 : 1;
  }
  return at;
}

// ----------------------------------------------------------- file browser

const parentOf = (path) => path.replace(/\/[^/]*$/, '') || '';
let browserFolder = null;

function encodePath(path) {
  return path.split('/').map(encodeURIComponent).join('/');
}

function fileLink(path, label) {
  const a = document.createElement('a');
  a.href = `#${encodePath(path)}`;
  a.textContent = label;
  return a;
}

// Shows the folder PATH ('' for the list of shares).
async function listFolder(path, { quiet = false } = {}) {
  const fields = { act: 'list' };
  if (path) fields.file_path = path;
  if (!quiet) el.browserStatus.textContent = 'Loading…';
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
    if (entry.type === 'file') {
      li.className = 'file';
      li.append(fileLink(full, entry.name));
      const info = document.createElement('span');
      info.className = 'info';
      const parts = [];
      if (Number.isFinite(entry.size)) parts.push(sizeText(entry.size));
      if (Number.isFinite(entry.mtime)) parts.push(new Date(entry.mtime * 1000).toLocaleDateString());
      info.textContent = parts.join(' · ');
      li.append(info);
    } else {
      li.className = entry.type === 'share' ? 'share' : 'folder';
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'link';
      button.textContent = entry.type === 'share' ? entry.name : `${entry.name}/`;
      button.addEventListener('click', () => listFolder(full));
      li.append(button);
    }
    if (entry.writable === false) {
      const mark = document.createElement('span');
      mark.className = 'read-only-mark';
      mark.textContent = 'read-only';
      li.append(' ', mark);
    }
    el.entries.append(li);
  }
  let note = items.length === 0 ? (path ? 'This folder is empty.' : 'No shares are open to you.') : '';
  if (reply.truncated) note = `Only the first ${items.length} entries are shown.`;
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
  const crumbs = [['', 'Shares']];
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

function addRecent(path) {
  const list = [path, ...recentFiles().filter((p) => p !== path)].slice(0, RECENT_MAX);
  localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  renderRecent();
}

function renderRecent() {
  el.recent.replaceChildren();
  for (const path of recentFiles()) {
    const li = document.createElement('li');
    li.append(fileLink(path, path));
    el.recent.append(li);
  }
}

function setBrowserOpen(open) {
  document.body.classList.toggle('browser-closed', !open);
  el.browserToggle.setAttribute('aria-expanded', String(open));
}

// The address names the file on screen: #/docs/notes.txt.
function hashPath() {
  const hash = location.hash;
  if (!hash.startsWith('#/')) return null;
  try {
    return decodeURIComponent(hash.slice(1));
  } catch {
    return null;
  }
}

function showHash() {
  const want = file.path ? `#${encodePath(file.path)}` : '';
  if (location.hash !== want) window.history.replaceState(null, '', want || location.pathname + location.search);
}

// ----------------------------------------------------------------- wiring

el.form.addEventListener('submit', (event) => {
  event.preventDefault();
  openPath(el.path.value.trim());
});
el.path.addEventListener('input', updateSaveButton);
el.save.addEventListener('click', () => saveFile());
el.overwrite.addEventListener('click', () => saveFile({ overwrite: true }));
el.reload.addEventListener('click', () => file.path && openFile(file.path, file.chosenEncoding || 'auto'));
el.newFile.addEventListener('click', async () => {
  if (!(await settleEdits('A new file'))) return;
  resetEditor();
  el.path.value = browserFolder ? `${browserFolder}/` : '';
  showHash();
  showStatus('ok', 'New file: type its path (such as /docs/notes.txt), write, then Save.');
  el.path.focus();
});
el.binaryEdit.addEventListener('click', () => {
  file.binaryAllowed = true;
  view.dispatch({ effects: readOnly.reconfigure([]) });
  el.binary.hidden = true;
  updateSaveButton();
  showStatus('warn', 'Editing a binary file: any save changes its bytes.');
  view.focus();
});
el.searchButton.addEventListener('click', () => {
  openSearchPanel(view);
});
el.gotoButton.addEventListener('click', () => {
  gotoLine(view);
});
function setWrap(on) {
  wrapOn = on;
  localStorage.setItem(WRAP_KEY, on ? '1' : '0');
  el.wrap.setAttribute('aria-pressed', String(on));
  view.dispatch({ effects: wrapping.reconfigure(on ? EditorView.lineWrapping : []) });
}
el.wrap.addEventListener('click', () => setWrap(!wrapOn));
el.wrap.setAttribute('aria-pressed', String(wrapOn));
el.browserToggle.addEventListener('click', () => {
  setBrowserOpen(document.body.classList.contains('browser-closed'));
});

// Reopen with encoding: reads the same file again; the save encoding follows.
fillEncodings(el.reopenEncoding, ENCODINGS, 'UTF-8');
el.reopenButton.addEventListener('click', () => {
  if (!file.path) {
    showStatus('error', 'Open a file first; then it can be read again in another encoding.');
    return;
  }
  el.reopenPanel.hidden = false;
  el.reopenButton.setAttribute('aria-expanded', 'true');
  el.reopenEncoding.focus();
});
function closeReopenPanel() {
  el.reopenPanel.hidden = true;
  el.reopenButton.setAttribute('aria-expanded', 'false');
}
el.reopenCancel.addEventListener('click', () => {
  closeReopenPanel();
  el.reopenButton.focus();
});
el.reopenGo.addEventListener('click', () => {
  closeReopenPanel();
  reopenWith(el.reopenEncoding.value);
});
el.reopenPanel.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') el.reopenCancel.click();
});

el.saveEncoding.addEventListener('change', updateBomSwitch);
el.lineEnds.addEventListener('change', () => {
  // Leaving "mixed" makes every line end the chosen one: the CRs that were
  // kept in the lines become line ends.
  const split = view.state.facet(EditorState.lineSeparator);
  if (split === '\n' && el.lineEnds.value !== 'mixed') {
    const text = view.state.doc.toString();
    view.dispatch({
      changes: { from: 0, to: view.state.doc.length, insert: text.replace(/\r\n|\r/g, '\n') },
      effects: lineSplit.reconfigure([]),
    });
  }
  setDirty(true);
});
el.bom.addEventListener('change', () => setDirty(true));

// Ctrl+S, or Cmd+S on a Mac, saves instead of storing the page.
document.addEventListener('keydown', (event) => {
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
    event.preventDefault();
    if (!el.save.disabled) saveFile();
  }
});
window.addEventListener('beforeunload', (event) => {
  if (!dirty) return;
  event.preventDefault();
  event.returnValue = '';
});
window.addEventListener('hashchange', () => {
  const path = hashPath();
  if (path && path !== file.path) openPath(path);
});

resetEditor();
renderRecent();
setBrowserOpen(!(window.matchMedia('(max-width: 700px)').matches && hashPath()));
const start = hashPath();
if (start) {
  openPath(start, { asked: true });
} else {
  listFolder('');
}
