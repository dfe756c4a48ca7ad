// Syntax colours chosen from the file name. The formats people keep on a
// file server: settings files, data, markup, scripts, notes and subtitles;
// anything else is plain text.
import { StreamLanguage } from '@codemirror/language';
import { properties } from '@codemirror/legacy-modes/mode/properties';
import { json } from '@codemirror/legacy-modes/mode/javascript';
import { yaml } from '@codemirror/legacy-modes/mode/yaml';
import { xml, html } from '@codemirror/legacy-modes/mode/xml';
import { shell } from '@codemirror/legacy-modes/mode/shell';

// Markdown, line by line: headings, quotes, list marks, fenced and inline
// code, emphasis and links.
const markdown = {
  name: 'markdown',
  startState: () => ({ fence: false }),
  token(stream, state) {
    if (stream.sol()) {
      if (stream.match(/^\s*(```|~~~)/)) {
        state.fence = !state.fence;
        stream.skipToEnd();
        return 'meta';
      }
      if (state.fence) {
        stream.skipToEnd();
        return 'string';
      }
      if (stream.match(/^#{1,6}\s.*/)) return 'heading';
      if (stream.match(/^\s*>.*/)) return 'quote';
      if (stream.match(/^\s*([-*+]|\d+[.)])\s/)) return 'list';
    }
    if (state.fence) {
      stream.skipToEnd();
      return 'string';
    }
    if (stream.match(/^`[^`]*`/)) return 'monospace';
    if (stream.match(/^(\*\*|__)(?=\S)[^*_]*\S\1/)) return 'strong';
    if (stream.match(/^[*_](?=\S)[^*_]*\S[*_]/)) return 'emphasis';
    if (stream.match(/^!?\[[^\]]*\]\([^)]*\)/)) return 'link';
    if (stream.match(/^<https?:[^>]*>/)) return 'link';
    stream.next();
    stream.eatWhile(/[^`*_![<]/);
    return null;
  },
};

// CSV and TSV: quoted fields, separators, and the columns in turn.
const csv = {
  name: 'csv',
  startState: () => ({ column: 0, quoted: false }),
  token(stream, state) {
    if (stream.sol()) state.column = 0;
    if (state.quoted || stream.peek() === '"') {
      if (!state.quoted) stream.next();
      state.quoted = true;
      while (!stream.eol()) {
        const ch = stream.next();
        if (ch === '"') {
          if (stream.peek() === '"') stream.next();
          else {
            state.quoted = false;
            break;
          }
        }
      }
      return 'string';
    }
    if (stream.eat(/[,;\t]/)) {
      state.column++;
      return 'punctuation';
    }
    stream.eatWhile(/[^,;\t"]/);
    if (/^-?\d+([.,]\d+)?$/.test(stream.current().trim())) return 'number';
    return state.column % 2 ? 'variableName' : null;
  },
};

// SubRip and WebVTT: cue numbers, time lines, the header and notes.
const subtitles = {
  name: 'subtitles',
  token(stream) {
    if (stream.sol()) {
      if (stream.match(/^WEBVTT.*/) || stream.match(/^(NOTE|STYLE|REGION)\b.*/)) return 'meta';
      if (stream.match(/^\d+\s*$/)) return 'number';
      if (stream.match(/^[\d:.,]+\s+-->\s+[\d:.,]+.*/)) return 'keyword';
    }
    if (stream.match(/^<\/?[a-z][^>]*>/i) || stream.match(/^\{\\[^}]*\}/)) return 'tagName';
    stream.next();
    stream.eatWhile(/[^<{]/);
    return null;
  },
};

const BY_EXTENSION = [
  [/\.(ini|conf|cfg|cnf|properties|env|desktop|service|socket|timer|inf|reg)$/i, properties],
  [/\.(json|jsonc|geojson|webmanifest)$/i, json],
  [/\.(ya?ml)$/i, yaml],
  [/\.(xml|xsd|xsl|xslt|svg|plist|rss|atom|kml|gpx|nfo)$/i, xml],
  [/\.(html?|xhtml)$/i, html],
  [/(\.(sh|bash|zsh|ksh)|^\.?(bashrc|profile|bash_profile|zshrc))$/i, shell],
  [/\.(md|markdown|mkd)$/i, markdown],
  [/\.(csv|tsv)$/i, csv],
  [/\.(srt|vtt)$/i, subtitles],
];

// The language for a file's name, or null for plain text.
export function languageFor(fileName) {
  const base = String(fileName || '').split('/').pop();
  for (const [pattern, parser] of BY_EXTENSION) {
    if (pattern.test(base)) return { name: parser.name || 'text', support: StreamLanguage.define(parser) };
  }
  return null;
}
