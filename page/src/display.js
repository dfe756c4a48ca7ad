// What the page shows of the file and of the requests: the unsaved mark and
// the title, the status line, the busy state, the status bar's properties
// and the notices above the text.
import { el } from './dom.js';
import { state, ENCODINGS } from './file-state.js';
import { view } from './editor.js';
import { describeError, describeFailure } from './messages.js';
import { t } from './i18n.js';

export function setDirty(on) {
  state.dirty = on;
  el.dirtyMark.hidden = !on;
  const { path } = state.file;
  const title = path ? t('titleFile', { name: path.split('/').pop(), path }) : t('title');
  document.title = on ? `● ${title}` : title;
}

// KIND is ok, warn, error or busy; CODE, when given, is the program's code
// (0 for success), which the page's tests read.
export function showStatus(kind, message, code) {
  el.status.className = kind;
  el.status.textContent = message;
  if (code === undefined) el.status.removeAttribute('data-code');
  else el.status.dataset.code = String(code);
}

// PATH, when given, is the file an open failed on: named before the words.
export function reportFailure(reply, action, path) {
  const words = reply.failure ? describeFailure(reply, action) : describeError(reply, action);
  const text = path ? t('openFailed', { path, reason: words }) : words;
  if (reply.failure) showStatus('error', text);
  else showStatus('error', text, reply.error_code);
}

export function setBusy(on, message) {
  state.busy = on;
  // A button that is disabled while the request runs loses the focus; it
  // goes back to the text.
  if (!on && (document.activeElement === document.body || document.activeElement === null)) view.focus();
  for (const button of [el.open, el.save, el.saveAs, el.reload, el.overwrite, el.merge, el.retry, el.saveAnyway, el.reopenGo, el.newFile]) {
    button.disabled = on;
  }
  if (!on) updateSaveButton();
  if (on) showStatus('busy', message || t('working'));
}

export function updateSaveButton() {
  const { file } = state;
  const blocked = (!file.writable && file.path !== null) || (file.binary && !file.binaryAllowed);
  el.save.disabled = state.busy || blocked;
  el.save.title = blocked ? t('cannotSaveHere') : '';
}

export function fillEncodings(select, names, selected) {
  select.replaceChildren();
  const all = [...names];
  if (selected && !all.includes(selected)) all.unshift(selected);
  for (const name of all) select.append(new Option(name, name, false, name === selected));
}

// The file properties in the status bar: read as, save as, line ends, BOM.
export function showProperties() {
  const { file } = state;
  fillEncodings(el.saveEncoding, ENCODINGS, file.saveEncoding);
  showReadAs();
  el.lineEnds.querySelector('option[value="mixed"]').hidden = file.lineEnds !== 'mixed';
  el.lineEnds.value = file.lineEnds === 'none' ? 'LF' : file.lineEnds;
  el.bom.checked = file.bom;
  updateBomSwitch();
}

// What the file was read as, in words that agree with its save: a file of
// plain ASCII says so (its bytes are the same in every ASCII encoding), and
// UTF-16 names the byte order the save keeps.
export function readAsLabel(file, saveEncoding) {
  if (!file.path) return t('nothingOpened');
  let label = file.readEncoding;
  if (file.ascii && !file.chosenEncoding) label = t('asciiSavedAs', { encoding: saveEncoding });
  else if (/^UTF-16$/i.test(file.readEncoding) && /^UTF-16(LE|BE)$/i.test(file.saveEncoding)) label = file.saveEncoding;
  return file.chosenEncoding ? t('chosen', { encoding: label }) : label;
}

export function showReadAs() {
  el.fileEncoding.textContent = readAsLabel(state.file, el.saveEncoding.value);
}

export function updateBomSwitch() {
  // Only Unicode encodings have a byte-order mark.
  el.bom.disabled = !/^UTF-/i.test(el.saveEncoding.value);
  if (el.bom.disabled) el.bom.checked = false;
}

export function hideNotices() {
  const notices = [el.conflict, el.lossy, el.binary, el.readOnly, el.link, el.dropped, el.draft];
  // A button that goes away with its notice hands the focus to the text.
  const focusInNotice = notices.some((notice) => notice.contains(document.activeElement));
  for (const notice of notices) notice.hidden = true;
  if (focusInNotice) view.focus();
}

// A second opinion and the detector's other readings, with the warning that
// a save changes bytes the user did not edit. ONPICK(encoding) reads the
// file again in the reading the user picks.
export function showLossy(reply, onPick) {
  const { file } = state;
  if (!file.lossy) return;
  let text = t('lossy', { encoding: file.readEncoding });
  if (typeof reply.suggestion === 'string' && reply.suggestion !== '') {
    text += ` ${t('lossySuggestion', { encoding: reply.suggestion })}`;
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
    button.addEventListener('click', () => onPick(encoding));
    el.reopenList.append(button);
  }
  el.reopenRow.hidden = el.reopenList.childElementCount === 0;
  el.lossy.hidden = false;
}
