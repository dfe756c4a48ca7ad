// Keeps a draft of the unsaved text while the user types (drafts.js stores
// it), offers it when the file is opened again, and drops it once the text
// is saved or the user drops the edits.
import { el } from './dom.js';
import { state } from './file-state.js';
import { view, showText } from './editor.js';
import { setDirty, fillEncodings } from './display.js';
import { ENCODINGS } from './file-state.js';
import { keepDraft, findDraft, dropDraft } from './drafts.js';
import { t, currentLanguage } from './i18n.js';

// Milliseconds without typing before the draft is written.
const QUIET = 1000;
let timer = null;
// A draft on offer is not overwritten until the user says what to do with it.
let offered = null;

const keyOf = (path) => path || '';

export function textChanged() {
  el.dirtyMark.removeAttribute('data-draft');
  clearTimeout(timer);
  timer = setTimeout(keepNow, QUIET);
}

// Writes the draft now (when the tab is hidden, it may not come back).
export async function keepNow() {
  clearTimeout(timer);
  timer = null;
  if (!state.dirty || offered) return;
  const doc = view.state.doc;
  const { file } = state;
  const kept = await keepDraft({
    path: keyOf(file.path),
    text: doc.toString(),
    base: file.base,
    version: file.version,
    saveEncoding: el.saveEncoding.value,
    lineEnds: el.lineEnds.value,
    bom: el.bom.checked,
  });
  if (kept && view.state.doc === doc && state.dirty) {
    el.dirtyMark.dataset.draft = 'kept';
    el.dirtyMark.title = t('draftKept');
  }
}

// The text of PATH is saved or dropped: its draft goes.
export function forgetDraft(path) {
  clearTimeout(timer);
  timer = null;
  el.dirtyMark.removeAttribute('data-draft');
  if (offered && offered.path === keyOf(path)) hideOffer();
  return dropDraft(keyOf(path));
}

function hideOffer() {
  offered = null;
  const hadFocus = el.draft.contains(document.activeElement);
  el.draft.hidden = true;
  if (hadFocus) view.focus();
}

// After PATH opened (null: a fresh page without a file): offers its draft,
// saying whether the file changed since the draft's text was opened.
export async function offerDraft(path) {
  const draft = await findDraft(keyOf(path));
  if (!draft || state.file.path !== path || state.dirty) return;
  offered = draft;
  const when = new Date(draft.time).toLocaleString(currentLanguage());
  let text = path ? t('restoreFile', { time: when }) : t('restoreNew', { time: when });
  if (path) text += ` ${draft.version === state.file.version ? t('restoreSame') : t('restoreChanged')}`;
  el.draftText.textContent = text;
  el.draft.hidden = false;
}

export function restoreDraft() {
  const draft = offered;
  if (!draft) return;
  hideOffer();
  const { file } = state;
  if ((draft.lineEnds === 'mixed') !== (file.lineEnds === 'mixed')) {
    showText(draft.text, file.path || '', draft.lineEnds, file.binary && !file.binaryAllowed);
  } else {
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: draft.text } });
  }
  file.version = draft.version ?? file.version;
  if (typeof draft.base === 'string') file.base = draft.base;
  fillEncodings(el.saveEncoding, ENCODINGS, draft.saveEncoding);
  el.lineEnds.querySelector('option[value="mixed"]').hidden = draft.lineEnds !== 'mixed';
  el.lineEnds.value = draft.lineEnds;
  el.bom.checked = draft.bom === true;
  setDirty(true);
  keepNow();
  view.focus();
}

export function discardDraft() {
  const draft = offered;
  if (!draft) return;
  hideOffer();
  dropDraft(draft.path).then(() => {
    if (state.dirty) keepNow();
  });
}
