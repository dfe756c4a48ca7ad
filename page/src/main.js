// The editor page: opens a file through the CGI program, shows its text in a
// CodeMirror editor and stores the edited text back. Between the page and the
// program the text is always Base64 of its UTF-8 form; the program converts it
// from and to the file's own encoding. The page opens with details=1 and
// saves back with the version it was given, so that a file someone else saved
// meanwhile is not overwritten without the user's word.
//
// This module wires the page's controls to the modules that do the work:
// api.js (requests and Base64), file-state.js (what the page knows of the
// file), editor.js (the text), display.js (status and notices), dialogs.js
// (questions), files.js (the file browser), open.js and save.js.
import { openSearchPanel, gotoLine } from '@codemirror/search';
import { el } from './dom.js';
import { state, ENCODINGS } from './file-state.js';
import { view, editorHooks, unlock, endMixedLines, setWrap, wrapIsOn, translateEditor } from './editor.js';
import { setDirty, showStatus, updateSaveButton, fillEncodings, updateBomSwitch, showReadAs } from './display.js';
import { t, LANGUAGES, currentLanguage, setLanguage, translatePage } from './i18n.js';
import { listFolder, currentFolder, renderRecent, setBrowserOpen, hashPath, showHash } from './files.js';
import { openPath, openFile, resetEditor, reopenWith } from './open.js';
import { saveFile, saveAs, settleEdits } from './save.js';
import { mergeWithFile, showFileDifferences } from './conflict.js';
import { textChanged, keepNow, forgetDraft, offerDraft, restoreDraft, discardDraft } from './unsaved.js';

editorHooks.changed = () => {
  if (!state.dirty) setDirty(true);
  textChanged();
};
editorHooks.save = () => saveFile();

el.form.addEventListener('submit', (event) => {
  event.preventDefault();
  openPath(el.path.value.trim());
});
el.save.addEventListener('click', () => saveFile());
el.saveAs.addEventListener('click', () => saveAs());
el.overwrite.addEventListener('click', () => saveFile({ overwrite: true }));
el.saveAnyway.addEventListener('click', () => saveFile({ overwrite: true }));
el.retry.addEventListener('click', () => saveFile());
el.merge.addEventListener('click', () => mergeWithFile());
el.diff.addEventListener('click', () => showFileDifferences());
el.diffClose.addEventListener('click', () => el.diffView.close());
el.diffView.addEventListener('close', () => view.focus());
el.diffMode.addEventListener('click', () => {
  el.diffMode.setAttribute('aria-pressed', String(el.diffMode.getAttribute('aria-pressed') !== 'true'));
  showFileDifferences();
});
el.reload.addEventListener('click', async () => {
  if (!state.file.path) return;
  // The user drops the edits: their draft goes first.
  await forgetDraft(state.file.path);
  openFile(state.file.path, state.file.chosenEncoding || 'auto');
});
el.draftRestore.addEventListener('click', restoreDraft);
el.draftDiscard.addEventListener('click', discardDraft);
el.newFile.addEventListener('click', async () => {
  if (!(await settleEdits('unsavedNew'))) return;
  resetEditor();
  const folder = currentFolder();
  el.path.value = folder ? `${folder}/` : '';
  showHash();
  showStatus('ok', t('newFile'));
  view.focus();
});
el.binaryEdit.addEventListener('click', () => {
  state.file.binaryAllowed = true;
  unlock();
  el.binary.hidden = true;
  updateSaveButton();
  showStatus('warn', t('binaryEditing'));
  view.focus();
});
el.searchButton.addEventListener('click', () => {
  openSearchPanel(view);
});
el.gotoButton.addEventListener('click', () => {
  gotoLine(view);
});
el.wrap.addEventListener('click', () => {
  setWrap(!wrapIsOn());
  el.wrap.setAttribute('aria-pressed', String(wrapIsOn()));
});
el.wrap.setAttribute('aria-pressed', String(wrapIsOn()));
el.browserToggle.addEventListener('click', () => {
  setBrowserOpen(document.body.classList.contains('browser-closed'));
});

// Reopen with encoding: reads the same file again; the save encoding follows.
fillEncodings(el.reopenEncoding, ENCODINGS, 'UTF-8');
el.reopenButton.addEventListener('click', () => {
  if (!state.file.path) {
    showStatus('error', t('openFirst'));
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

el.saveEncoding.addEventListener('change', () => {
  updateBomSwitch();
  showReadAs();
});
el.lineEnds.addEventListener('change', () => {
  if (el.lineEnds.value !== 'mixed') endMixedLines();
  setDirty(true);
});
el.bom.addEventListener('change', () => setDirty(true));
for (const control of [el.saveEncoding, el.lineEnds, el.bom]) control.addEventListener('change', textChanged);

// Ctrl+S, or Cmd+S on a Mac, saves instead of storing the page.
document.addEventListener('keydown', (event) => {
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
    event.preventDefault();
    if (!el.save.disabled) saveFile();
  }
});
window.addEventListener('beforeunload', (event) => {
  if (!state.dirty) return;
  event.preventDefault();
  event.returnValue = '';
});
// A hidden tab may be closed or its browser stopped without a word.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') keepNow();
});
window.addEventListener('hashchange', () => {
  const path = hashPath();
  if (path && path !== state.file.path) openPath(path);
});

// The page's language: the texts of the page, then a switch kept in the
// browser.
translatePage();
el.status.textContent = t('start');
for (const [code, name] of LANGUAGES) el.language.append(new Option(name, code, false, code === currentLanguage()));
el.language.addEventListener('change', () => {
  setLanguage(el.language.value);
  translateEditor();
  showReadAs();
  setDirty(state.dirty);
  updateSaveButton();
  const folder = currentFolder();
  if (folder !== null) listFolder(folder, { quiet: true });
});

resetEditor();
renderRecent();
setBrowserOpen(!(window.matchMedia('(max-width: 700px)').matches && hashPath()));
const start = hashPath();
if (start) {
  openPath(start, { asked: true });
} else {
  listFolder('');
  offerDraft(null);
}
