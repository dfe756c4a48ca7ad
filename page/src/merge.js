// A three-way merge of the user's text with the file as it is now, against
// the text as it was opened (node-diff3, line by line), and the view of the
// differences between the file now and the text on screen.
import { diff3Merge, diffComm } from 'node-diff3';
import { el } from './dom.js';
import { t } from './i18n.js';

// The marks around what both sides changed, named in the page's language.
const markMine = () => `<<<<<<< ${t('markMine')}`;
const MARK_SPLIT = '=======';
const markTheirs = () => `>>>>>>> ${t('markTheirs')}`;

// The lines of TEXT, each with its line end.
const linesOf = (text) => text.match(/[^\n]*\n|[^\n]+$/g) || [];

// Lines of a block that a mark line follows: the last ends in a line end.
function closed(lines) {
  if (lines.length === 0 || lines[lines.length - 1].endsWith('\n')) return lines;
  return [...lines.slice(0, -1), `${lines[lines.length - 1]}\n`];
}

// MINE and THEIRS both changed BASE: the changes that do not overlap are
// taken from both sides; where both changed the same lines differently, both
// versions stand between marks. Resolves to { text, conflicts }.
export function mergeTexts(base, mine, theirs) {
  const regions = diff3Merge(linesOf(mine), linesOf(base), linesOf(theirs), { excludeFalseConflicts: true });
  const out = [];
  let conflicts = 0;
  regions.forEach((region, i) => {
    if (region.ok) {
      out.push(...(i < regions.length - 1 ? closed(region.ok) : region.ok));
      return;
    }
    conflicts++;
    if (out.length) out.push(...closed(out.splice(-1)));
    out.push(`${markMine()}\n`, ...closed(region.conflict.a), `${MARK_SPLIT}\n`, ...closed(region.conflict.b), `${markTheirs()}\n`);
  });
  return { text: out.join(''), conflicts };
}

// Whether TEXT still holds the marks of a merge.
export const hasMergeMarks = (text) => /^<{7} /m.test(text) && /^={7}$/m.test(text) && /^>{7} /m.test(text);

// Lines of context kept around each change in the view.
const CONTEXT = 3;

function cell(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  element.textContent = text;
  return element;
}

// Shows the differences between THEIRS (the file now) and MINE (the text on
// screen), unified or side by side.
export function showDifferences(theirs, mine) {
  const blocks = diffComm(linesOf(theirs), linesOf(mine));
  const sideBySide = el.diffMode.getAttribute('aria-pressed') === 'true';
  const table = document.createElement('table');
  table.className = sideBySide ? 'diff side-by-side' : 'diff unified';
  const row = (cells) => {
    const tr = document.createElement('tr');
    tr.append(...cells);
    table.append(tr);
  };
  const strip = (line) => line.replace(/\n$/, '');
  blocks.forEach((block, i) => {
    if (block.common) {
      const lines = block.common;
      const keepHead = i > 0 ? CONTEXT : 0;
      const keepTail = i < blocks.length - 1 ? CONTEXT : 0;
      const shown = lines.length > keepHead + keepTail + 1
        ? [...lines.slice(0, keepHead), null, ...lines.slice(lines.length - keepTail)]
        : lines;
      for (const line of shown) {
        const text = line === null ? '…' : strip(line);
        const className = line === null ? 'diff-skip' : 'diff-same';
        row(sideBySide ? [cell('td', className, text), cell('td', className, text)] : [cell('td', className, ` ${text}`)]);
      }
      return;
    }
    const removed = block.buffer1;
    const added = block.buffer2;
    if (sideBySide) {
      for (let n = 0; n < Math.max(removed.length, added.length); n++) {
        row([
          cell('td', n < removed.length ? 'diff-del' : 'diff-none', n < removed.length ? strip(removed[n]) : ''),
          cell('td', n < added.length ? 'diff-add' : 'diff-none', n < added.length ? strip(added[n]) : ''),
        ]);
      }
    } else {
      for (const line of removed) row([cell('td', 'diff-del', `−${strip(line)}`)]);
      for (const line of added) row([cell('td', 'diff-add', `+${strip(line)}`)]);
    }
  });
  if (!blocks.some((block) => !block.common)) row([cell('td', 'diff-same', t('diffSame'))]);
  el.diffBody.replaceChildren(table);
  if (!el.diffView.open) el.diffView.showModal();
  el.diffBody.focus();
}
