// The text itself: a CodeMirror view in a shadow root, with line numbers,
// search, undo, wrap and syntax colours, and the text a save sends.
import { EditorState, EditorSelection, Compartment } from '@codemirror/state';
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
import { search, searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { syntaxHighlighting, defaultHighlightStyle, HighlightStyle } from '@codemirror/language';
import { tags } from '@lezer/highlight';
import { languageFor } from './languages.js';
import { el } from './dom.js';
import { SEPARATOR } from './file-state.js';
import { t, editorPhrases } from './i18n.js';

const WRAP_KEY = 'text-editor.wrap';

// What the rest of the page does when the text changes or Ctrl+S is pressed
// in the text: set by the page's wiring.
export const editorHooks = {
  changed: () => {},
  save: () => {},
};

const wrapping = new Compartment();
const phrases = new Compartment();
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
let focusInPanel = false;
shadow.addEventListener('focusin', (event) => {
  focusInPanel = event.target instanceof Element && event.target.closest('.cm-panels') !== null;
});
shadow.addEventListener('focusout', (event) => {
  // Focus that leaves for another element, or for another window, is the
  // user's doing; a focused panel taken out of the page fires none of this.
  if (event.target.isConnected && event.relatedTarget !== null) focusInPanel = false;
});

const theme = EditorView.theme({
  '&': { height: '100%' },
  '.cm-scroller': { fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace' },
});

// With a dark desktop theme: CodeMirror's dark base styles, the page's dark
// colours, and syntax colours of at least 4.5:1 on the dark background.
const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');
const colours = new Compartment();
const darkTheme = EditorView.theme(
  {
    '&': { color: '#e6e9ef', backgroundColor: '#1e232b' },
    '.cm-content': { caretColor: '#e6e9ef' },
    '.cm-cursor, .cm-dropCursor': { borderLeftColor: '#e6e9ef' },
    '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground': {
      backgroundColor: '#3b4f6e',
    },
    '.cm-activeLine': { backgroundColor: '#262c36' },
    '.cm-activeLineGutter': { backgroundColor: '#2c333e' },
    '.cm-searchMatch': { backgroundColor: '#5c4a12', outline: '1px solid #c9a227' },
    '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: '#3d5a2a' },
    '.cm-selectionMatch': { backgroundColor: '#34404f' },
    '.cm-panels': { backgroundColor: '#1e232b', color: '#e6e9ef' },
  },
  { dark: true },
);
const darkHighlight = HighlightStyle.define([
  { tag: tags.meta, color: '#c9d1d9' },
  { tag: tags.link, textDecoration: 'underline' },
  { tag: tags.heading, textDecoration: 'underline', fontWeight: 'bold', color: '#79c0ff' },
  { tag: tags.emphasis, fontStyle: 'italic' },
  { tag: tags.strong, fontWeight: 'bold' },
  { tag: tags.strikethrough, textDecoration: 'line-through' },
  { tag: tags.keyword, color: '#d2a8ff' },
  { tag: [tags.atom, tags.bool, tags.url, tags.contentSeparator, tags.labelName], color: '#79c0ff' },
  { tag: [tags.literal, tags.inserted], color: '#7ee787' },
  { tag: [tags.string, tags.deleted], color: '#ffa198' },
  { tag: [tags.regexp, tags.escape, tags.special(tags.string)], color: '#ffa657' },
  { tag: tags.definition(tags.variableName), color: '#79c0ff' },
  { tag: tags.local(tags.variableName), color: '#d2a8ff' },
  { tag: [tags.typeName, tags.namespace], color: '#7ee787' },
  { tag: tags.className, color: '#56d4dd' },
  { tag: [tags.special(tags.variableName), tags.macroName], color: '#a5d6ff' },
  { tag: tags.definition(tags.propertyName), color: '#79c0ff' },
  { tag: tags.comment, color: '#e3b341' },
  { tag: tags.invalid, color: '#ff7b72' },
]);
const colourExtensions = () =>
  darkScheme.matches
    ? [darkTheme, syntaxHighlighting(darkHighlight)]
    : [syntaxHighlighting(defaultHighlightStyle, { fallback: true })];
darkScheme.addEventListener('change', () => view.dispatch({ effects: colours.reconfigure(colourExtensions()) }));

// In a file of mixed line ends every CR stays a character of its line, and a
// CR LF pair is one line end whose CR ends the line on screen. The cursor
// never stands between the two, so nothing typed, pasted or found splits the
// pair: a position there moves before the CR (or, stepping right from before
// the CR, past the LF), and deleting the LF of a pair deletes its CR too.
let steppingRight = false;
const keepCrLf = [
  EditorView.domEventHandlers({
    keydown(event) {
      steppingRight = event.key === 'ArrowRight';
      return false;
    },
    keyup() {
      steppingRight = false;
      return false;
    },
  }),
  EditorState.transactionFilter.of((tr) => {
    const doc = tr.newDoc;
    const inPair = (pos) => pos > 0 && pos < doc.length && doc.sliceString(pos - 1, pos + 1) === '\r\n';
    const specs = [];
    if (tr.docChanged) {
      const start = tr.startState.doc;
      let orphan = null;
      tr.changes.iterChanges((fromA, toA, fromB, toB) => {
        if (toA > fromA && fromA > 0 && start.sliceString(fromA - 1, fromA + 1) === '\r\n') {
          // The CR before the deleted LF, where it is now.
          const at = fromB - 1;
          if (doc.sliceString(at, at + 1) === '\r' && doc.sliceString(at + 1, at + 2) !== '\n') orphan = at;
        }
      });
      if (orphan !== null) specs.push({ changes: { from: orphan, to: orphan + 1 }, sequential: true });
    }
    const selection = specs.length ? null : tr.newSelection;
    if (selection && selection.ranges.some((r) => inPair(r.anchor) || inPair(r.head))) {
      const before = tr.docChanged ? null : tr.startState.selection.main.head;
      const place = (pos) => {
        if (!inPair(pos)) return pos;
        return steppingRight && before === pos - 1 ? pos + 1 : pos - 1;
      };
      const ranges = selection.ranges.map((r) => EditorSelection.range(place(r.anchor), place(r.head)));
      specs.push({ selection: EditorSelection.create(ranges, selection.mainIndex), sequential: true });
    }
    return specs.length ? [tr, ...specs] : tr;
  }),
];

// CodeMirror's words in the page's language, and the text's label. The text
// is the one Tab stop of the editor (read-only texts too), and it scrolls
// with the keys.
const localWords = () => [
  EditorState.phrases.of(editorPhrases()),
  EditorView.contentAttributes.of({ 'aria-label': t('fileText'), tabindex: '0' }),
];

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
    colours.of(colourExtensions()),
    keymap.of([
      { key: 'Tab', run: insertTab, shift: indentLess },
      { key: 'Mod-s', run: () => (editorHooks.save(), true), preventDefault: true },
      ...searchKeymap,
      ...historyKeymap,
      ...defaultKeymap,
    ]),
    wrapping.of(wrapOn ? EditorView.lineWrapping : []),
    language.of(lang ? lang.support : []),
    // A file whose lines end in more than one way keeps every CR as a
    // character of its line, so that each line keeps its own end.
    lineSplit.of(lineEnds === 'mixed' ? [EditorState.lineSeparator.of('\n'), keepCrLf] : []),
    readOnly.of(locked ? [EditorState.readOnly.of(true)] : []),
    phrases.of(localWords()),
    theme,
    EditorView.updateListener.of((update) => {
      // A panel that closed with the focus in it (go to line, search) hands
      // the focus back to the text.
      if (focusInPanel && shadow.activeElement === null && update.transactions.some((tr) => tr.effects.length > 0)) {
        focusInPanel = false;
        queueMicrotask(() => update.view.focus());
      }
      if (update.docChanged) editorHooks.changed();
      if (update.docChanged || update.selectionSet) showCursor(update.state);
    }),
  ];
}

export const view = new EditorView({
  parent: viewParent,
  root: shadow,
  state: EditorState.create({ doc: '', extensions: extensions('', 'LF', false) }),
});

// CodeMirror makes its scrolled box focusable; the text itself takes the
// focus (read-only texts too) and scrolls with the keys, so the box would be
// a second stop for one control.
view.scrollDOM.tabIndex = -1;

// For the page's tests and the benchmark: the text as the editor holds it.
el.editorHost.textEditor = {
  text: () => view.state.doc.toString(),
  view,
};

// A new text with a new undo history: FILENAME chooses the syntax colours,
// LINEENDS "mixed" keeps each line's own end, LOCKED makes it read-only.
export function showText(text, fileName, lineEnds, locked) {
  view.setState(EditorState.create({ doc: text, extensions: extensions(fileName, lineEnds, locked) }));
  view.scrollDOM.scrollTop = 0;
  view.scrollDOM.scrollLeft = 0;
}

export function setLanguageFor(fileName) {
  view.dispatch({ effects: language.reconfigure(languageFor(fileName)?.support || []) });
}

export function unlock() {
  view.dispatch({ effects: readOnly.reconfigure([]) });
}

// Leaving "mixed" makes every line end one kind: the CRs that were kept in
// the lines become line ends.
export function endMixedLines() {
  if (view.state.facet(EditorState.lineSeparator) !== '\n') return;
  const text = view.state.doc.toString();
  view.dispatch({
    changes: { from: 0, to: view.state.doc.length, insert: text.replace(/\r\n|\r/g, '\n') },
    effects: lineSplit.reconfigure([]),
  });
}

// Whether the text keeps its CRs as characters (a file of mixed line ends).
export const keepsCrs = () => view.state.facet(EditorState.lineSeparator) === '\n';

// After the user chose another language: CodeMirror's own words and the
// text's label follow.
export function translateEditor() {
  view.dispatch({
    effects: phrases.reconfigure(localWords()),
  });
  showCursor();
}

export const wrapIsOn = () => wrapOn;

export function setWrap(on) {
  wrapOn = on;
  localStorage.setItem(WRAP_KEY, on ? '1' : '0');
  view.dispatch({ effects: wrapping.reconfigure(on ? EditorView.lineWrapping : []) });
}

export function showCursor(state = view.state) {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  const column = [...line.text.slice(0, head - line.from)].length + 1;
  el.cursor.textContent = t('cursor', { line: line.number, column });
}

// The text a save sends: the editor's lines joined with the file's line
// ends, behind the byte-order mark when the file has one.
export function textToSave() {
  const doc = view.state.doc;
  const style = el.lineEnds.value;
  const separator = style === 'mixed' ? '\n' : SEPARATOR[style] || '\n';
  const body = doc.sliceString(0, doc.length, separator);
  return el.bom.checked ? `\ufeff${body}` : body;
}
