// What the page knows of the file on screen apart from its text, and the
// text's forms: line ends, the size a save makes, places as the program
// counts them.
//
// What the page keeps of a file: the encoding it was read in and the one a
// save uses, its byte-order mark, its line-end style, and whether it is
// binary or read-only for this user. None of them changes unless the user
// changes it, and no save changes bytes the user did not touch without
// asking first.

export const MAX_FILE_BYTES = 10 * 1024 * 1024;

export const ENCODINGS = [
  'UTF-8', 'UTF-16', 'UTF-16LE', 'UTF-16BE', 'ISO-8859-1', 'ISO-8859-2', 'ISO-8859-5',
  'ISO-8859-7', 'ISO-8859-15', 'windows-1250', 'windows-1251', 'windows-1252', 'KOI8-R',
  'Shift_JIS', 'EUC-JP', 'ISO-2022-JP', 'EUC-KR', 'GB18030', 'Big5',
];
// Encodings in which ASCII text does not have the same bytes as in UTF-8.
export const NOT_ASCII_COMPATIBLE = /^(UTF-16|UTF-32|UCS-|UTF-7)/i;
export const SEPARATOR = { LF: '\n', CRLF: '\r\n', CR: '\r' };

// What the last successful open (or save) told of the file on screen.
export function emptyFile() {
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
    base: null, // the text as opened or last saved, in the editor's form: what a merge starts from
    merged: false, // the text holds a merge not saved yet
    ascii: false, // the file as opened was plain ASCII
  };
}

// The page's one state: the file, whether the text has unsaved edits, and
// whether a request for the file on screen is on its way.
export const state = {
  file: emptyFile(),
  dirty: false,
  busy: false,
};

// The line-end style of a text: LF, CRLF, CR, mixed, or none.
export function lineEndStyle(text) {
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

// About how many bytes TEXT (UTF8SIZE bytes in UTF-8) takes in ENCODING, for
// the size warning: exact for UTF-8, UTF-16, UTF-32 and single-byte
// encodings; in the multi-byte ones ASCII takes one byte and every other
// character two (four for a GB18030 character beyond the BMP).
export function estimatedBytes(text, utf8Size, encoding) {
  if (/^UTF-?8$/i.test(encoding)) return utf8Size;
  if (/^(UTF-16|UCS-2)/i.test(encoding)) return text.length * 2;
  if (/^(UTF-32|UCS-4)/i.test(encoding)) return [...text].length * 4;
  if (/^(Shift_JIS|SJIS|CP932|EUC|GB|Big5|ISO-2022)/i.test(encoding)) {
    let bytes = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) bytes += 1;
      else if (c >= 0xd800 && c < 0xdc00) {
        bytes += 4;
        i++;
      } else bytes += 2;
    }
    return bytes;
  }
  return [...text].length;
}

// The characters of SENT that STORED lacks, by count.
export function droppedCharacters(sent, stored) {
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

// The offset in TEXT of LINE and COLUMN as the program counts them (lines end
// at CR LF, CR and LF; columns count characters), or -1 past the text.
export function offsetOf(text, line, column) {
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
