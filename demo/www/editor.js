// The editor page: opens a file through the CGI program, shows its text and
// stores the edited text back. Between the page and the program the text is
// always Base64 of its UTF-8 form; the program converts it from and to the
// file's own encoding. The page opens with details=1 and saves back with the
// version it was given, so that a file someone else saved meanwhile is not
// overwritten without the user's word.
'use strict';

(function () {
  const PROGRAM_URL = 'cgi-bin/txt_editor.cgi';

  // Bytes per btoa() call: a multiple of 3, so the pieces join into one
  // valid Base64 text, and small enough for String.fromCharCode.apply.
  const BASE64_CHUNK = 3 * 4096;

  // Meanings of the program's error codes.
  const ERROR_TEXT = {
    5000: 'no login session: sign in again',
    5025: 'permission denied',
    5008: 'the file exists: tick Force to overwrite it',
    3202: 'unknown encoding',
    5402: 'the server ran out of memory',
    5617: 'the file is larger than 10 MiB',
    5041: 'the text holds a character that the chosen encoding cannot store (Force drops such characters)',
    5045: 'quota exceeded',
    5409: 'the file changed since it was opened',
  };

  // Result codes that come with error 5034 (negated errno values, and the
  // program's own -161).
  const RESULT_TEXT = {
    '-2': 'no such file or directory',
    '-5': 'input/output error',
    '-7': 'the converted text does not fit',
    '-13': 'permission denied',
    '-17': 'file exists',
    '-20': 'a part of the path is not a folder',
    '-21': 'is a folder',
    '-22': 'not a regular file',
    '-28': 'no space left on the volume',
    '-30': 'read-only file system',
    '-36': 'file name too long',
    '-40': 'too many symbolic links',
    '-84': 'invalid character sequence',
    '-161': 'an operation of the program failed',
  };

  const el = {
    form: document.getElementById('file-form'),
    path: document.getElementById('file-path'),
    encoding: document.getElementById('encoding'),
    open: document.getElementById('open-button'),
    save: document.getElementById('save-button'),
    force: document.getElementById('force-save'),
    keep: document.getElementById('keep-permission'),
    text: document.getElementById('text'),
    fileEncoding: document.getElementById('file-encoding'),
    lineEnds: document.getElementById('line-ends'),
    dirtyMark: document.getElementById('dirty-mark'),
    suggestion: document.getElementById('suggestion'),
    suggestedEncoding: document.getElementById('suggested-encoding'),
    suggestionButton: document.getElementById('suggestion-button'),
    conflict: document.getElementById('conflict'),
    reload: document.getElementById('reload-button'),
    overwrite: document.getElementById('overwrite-button'),
    lossy: document.getElementById('lossy'),
    lossyText: document.getElementById('lossy-text'),
    reopenRow: document.getElementById('reopen-row'),
    reopenList: document.getElementById('reopen-list'),
    status: document.getElementById('status'),
  };

  // What the last successful open told us about the file.
  const state = {
    readEncoding: null, // encoding the file was read in
    crlf: false, // the file's lines end in CR LF
    path: null, // the file that was opened or last saved
    version: null, // its version then, when the program gave one
    dirty: false, // the text has edits that are not saved
  };

  function setDirty(dirty) {
    state.dirty = dirty;
    el.dirtyMark.hidden = !dirty;
    const title = state.path ? `${state.path} – Text editor` : 'Text editor';
    document.title = dirty ? `● ${title}` : title;
  }

  // A second opinion on the encoding: one that reads the file and saves it
  // back unchanged.
  function showSuggestion(reply) {
    const suggested = typeof reply.suggestion === 'string' ? reply.suggestion : '';
    el.suggestion.hidden = suggested === '';
    el.suggestedEncoding.textContent = suggested;
    el.suggestionButton.textContent = `Reopen as ${suggested}`;
    el.suggestionButton.dataset.encoding = suggested;
  }

  // Says that saving will change bytes the user did not edit, and offers the
  // detector's other readings of the file.
  function showLossy(reply) {
    if (reply.lossless !== false) {
      el.lossy.hidden = true;
      return;
    }
    let text =
      `Saving will change bytes you did not edit: read as ${state.readEncoding}, this file ` +
      'does not convert back to the same bytes (some bytes were not valid in that encoding, ' +
      'or are written differently).';
    if (typeof reply.suggestion === 'string' && reply.suggestion !== '') {
      text += ` Read as ${reply.suggestion} instead, it is saved back unchanged.`;
    }
    el.lossyText.textContent = text;
    el.reopenList.replaceChildren();
    const candidates = Array.isArray(reply.candidates) ? reply.candidates : [];
    for (const candidate of candidates) {
      if (!candidate || typeof candidate.encoding !== 'string') continue;
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'reopen';
      button.dataset.encoding = candidate.encoding;
      button.textContent = `${candidate.encoding} (${candidate.confidence})`;
      button.addEventListener('click', () => reopenAs(candidate.encoding));
      el.reopenList.append(button);
    }
    el.reopenRow.hidden = el.reopenList.childElementCount === 0;
    el.lossy.hidden = false;
  }

  // Opens the file again in the named encoding, which then is also the one
  // the text is saved in.
  function reopenAs(encoding) {
    if (![...el.encoding.options].some((option) => option.value === encoding)) {
      el.encoding.append(new Option(encoding, encoding));
    }
    el.encoding.value = encoding;
    el.path.value = state.path || el.path.value;
    openFile();
  }

  function utf8ToBase64(text) {
    const bytes = new TextEncoder().encode(text);
    const pieces = [];
    for (let i = 0; i < bytes.length; i += BASE64_CHUNK) {
      pieces.push(btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_CHUNK))));
    }
    return pieces.join('');
  }

  function base64ToUtf8(base64) {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    // ignoreBOM keeps a leading byte-order mark in the text, so that saving
    // writes it back.
    return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
  }

  // Describes an error reply of the program in words.
  function describeError(reply) {
    const code = reply.error_code;
    const msg = typeof reply.error_msg === 'string' ? reply.error_msg : null;
    let text;
    switch (code) {
      case 5302:
        text = msg ? `missing parameter "${msg}"` : 'missing or unknown action';
        break;
      case 5052:
        text = msg === 'pid'
          ? 'the server cannot act as your account'
          : 'the path cannot be resolved (unknown share or bad path)';
        break;
      case 5409:
        text = `${ERROR_TEXT[code]}: reload it, or overwrite it with your text`;
        break;
      case 5034:
        text = 'the operation failed';
        if (msg !== null) {
          text += `: result ${msg}`;
          if (RESULT_TEXT[msg]) text += ` (${RESULT_TEXT[msg]})`;
        }
        break;
      default:
        text = ERROR_TEXT[code] || 'unknown error';
        if (msg !== null) text += ` (${msg})`;
    }
    return `Error ${code}: ${text}`;
  }

  function showStatus(kind, message, code) {
    el.status.className = kind;
    el.status.textContent = message;
    if (code === undefined) el.status.removeAttribute('data-code');
    else el.status.dataset.code = String(code);
  }

  function setBusy(busy) {
    for (const button of [el.open, el.save, el.reload, el.overwrite, el.suggestionButton]) {
      button.disabled = busy;
    }
    if (busy) showStatus('busy', 'Working…');
  }

  // Sends one request to the program. Resolves to the reply object, or to
  // { failure: text } when there is no usable reply.
  async function callProgram(fields) {
    let response;
    try {
      response = await fetch(PROGRAM_URL, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams(fields).toString(),
        credentials: 'same-origin',
        cache: 'no-store',
      });
    } catch (err) {
      return { failure: `the server cannot be reached (${err.message})` };
    }
    const body = await response.text();
    if (!response.ok) {
      return { failure: `the server answered HTTP ${response.status} ${response.statusText}` };
    }
    try {
      const reply = JSON.parse(body);
      if (reply && typeof reply === 'object' && typeof reply.success === 'boolean') return reply;
    } catch (err) {
      // reported below
    }
    return { failure: `the reply is not the program's JSON: ${body.slice(0, 200)}` };
  }

  function reportFailure(reply) {
    if (reply.failure) showStatus('error', `Request failed: ${reply.failure}`);
    else showStatus('error', describeError(reply), reply.error_code);
  }

  async function openFile() {
    const path = el.path.value;
    setBusy(true);
    try {
      const reply = await callProgram({
        act: 'open',
        file_path: path,
        encoding: el.encoding.value,
        details: '1',
      });
      if (!reply.success) {
        reportFailure(reply);
        return;
      }
      let text;
      try {
        text = base64ToUtf8(typeof reply.content === 'string' ? reply.content : '');
      } catch (err) {
        showStatus('error', `Request failed: the content is not valid Base64 (${err.message})`);
        return;
      }
      state.readEncoding = String(reply.encoding || '');
      // A textarea turns CR LF into LF; remember it so that Save writes the
      // line ends the file had.
      state.crlf = text.includes('\r\n');
      el.text.value = text;
      el.fileEncoding.textContent = state.readEncoding;
      el.lineEnds.textContent = state.crlf ? '· lines end in CR LF' : '';
      state.path = path;
      state.version = typeof reply.version === 'string' ? reply.version : null;
      el.conflict.hidden = true;
      showSuggestion(reply);
      showLossy(reply);
      setDirty(false);
      showStatus('ok', `Opened ${path} (read as ${state.readEncoding}).`, 0);
    } finally {
      setBusy(false);
    }
  }

  // The encoding to save in: the chosen one, or with "auto" the one the file
  // was read in (UTF-8 when nothing was opened).
  function saveEncoding() {
    const chosen = el.encoding.value;
    if (chosen !== 'auto') return chosen;
    return state.readEncoding || 'UTF-8';
  }

  // Saves the text. Onto the file that was opened it goes only while the
  // file still has the version it was opened with; overwrite drops that
  // condition (and replaces the file as Force does).
  async function saveFile({ overwrite = false } = {}) {
    const path = el.path.value;
    const encoding = saveEncoding();
    let text = el.text.value;
    if (state.crlf) text = text.replace(/\n/g, '\r\n');
    const fields = { act: 'save', file_path: path, encoding, content: utf8ToBase64(text) };
    if (el.force.checked || overwrite) fields.force_save = '1';
    if (el.keep.checked) fields.keep_permission = '1';
    if (!overwrite && path === state.path && state.version !== null) fields.version = state.version;
    setBusy(true);
    try {
      const reply = await callProgram(fields);
      if (!reply.success) {
        el.conflict.hidden = reply.error_code !== 5409;
        reportFailure(reply);
        return;
      }
      state.path = path;
      state.version = typeof reply.version === 'string' ? reply.version : null;
      el.conflict.hidden = true;
      el.lossy.hidden = true;
      setDirty(false);
      showStatus('ok', `Saved ${path} as ${encoding}.`, 0);
    } finally {
      setBusy(false);
    }
  }

  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    openFile();
  });
  el.save.addEventListener('click', () => {
    saveFile();
  });
  el.overwrite.addEventListener('click', () => {
    saveFile({ overwrite: true });
  });
  el.suggestionButton.addEventListener('click', () => {
    reopenAs(el.suggestionButton.dataset.encoding);
  });
  el.reload.addEventListener('click', () => {
    el.path.value = state.path || el.path.value;
    openFile();
  });
  el.text.addEventListener('input', () => {
    if (!state.dirty) setDirty(true);
  });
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
})();
