// The program's error codes in words, with what to do next. The code stays
// at the end, for a support request.

// Result codes that come with error 5034 (negated errno values, and the
// program's own -161).
const RESULT_TEXT = {
  '-2': 'The file or a folder of its path does not exist: check the name, or pick the file in Files.',
  '-5': 'The volume reported an input/output error: try again; if it stays, tell the administrator.',
  '-7': 'The converted text does not fit: save it as UTF-8.',
  '-13': 'Permission denied: your account may not use this file or folder.',
  '-17': 'A file of that name exists: tick Force to replace it, or choose another name.',
  '-20': 'A part of the path is a file, not a folder: check the path.',
  '-21': 'This is a folder, not a file: pick a file inside it in Files.',
  '-22': 'This is not a regular file (a folder, device or pipe): only files open here.',
  '-28': 'The volume is full: free some space, then save again.',
  '-30': 'The volume is read-only: save the text somewhere else.',
  '-36': 'A name in the path is too long: choose a shorter name.',
  '-40': 'The path has too many symbolic links: open the file by its real path.',
  '-84': 'The text holds an invalid character sequence: save it as UTF-8.',
  '-161': 'An operation of the server failed: try again; if it stays, tell the administrator.',
};

const ERROR_TEXT = {
  5000: 'You are not signed in (no login session): sign in again, then repeat. Your text stays here.',
  5025: 'Permission denied: you may not write here (read-only share or file). Save under another path.',
  5008: 'A file of that name exists: tick Force to replace it, or type another name.',
  3202: 'The server does not know that encoding: choose another one.',
  5402: 'The server ran out of memory: try again later.',
  5617: 'The file is larger than 10 MiB, more than the editor can open: edit it with a program on your computer through the share.',
  5041: 'The text holds a character that the chosen encoding cannot store: save as UTF-8, or tick Force to drop such characters.',
  5045: 'The quota of your account is exceeded: free some space, then save again.',
  5409: 'The file changed since it was opened: reload it, or overwrite it with your text.',
};

export function describeError(reply, action) {
  const code = reply.error_code;
  const msg = typeof reply.error_msg === 'string' ? reply.error_msg : null;
  let text;
  switch (code) {
    case 5302:
      text = msg ? `The request lacked "${msg}": reload the page and try again.` : 'The server did not understand the request: reload the page.';
      break;
    case 5052:
      text =
        msg === 'pid'
          ? 'The server cannot act as your account: tell the administrator.'
          : 'The path cannot be resolved: it must be /share/folder/file, with a share you may use (see Files).';
      break;
    case 5409:
      text =
        msg === 'in use'
          ? 'The file is open for writing in another program (for example a computer on the network): save anyway, or wait and retry.'
          : ERROR_TEXT[code];
      break;
    case 5034:
      text = (msg !== null && RESULT_TEXT[msg]) || `The ${action || 'operation'} failed on the server: try again.`;
      if (msg !== null) return `${text} (error 5034, result ${msg})`;
      break;
    default:
      text = ERROR_TEXT[code] || `The server refused the ${action || 'request'}.`;
      if (msg !== null && !ERROR_TEXT[code]) text += ` (${msg})`;
  }
  return `${text} (error ${code})`;
}

export function describeFailure(reply, action) {
  if (reply.failure === 'http' && reply.httpStatus === 401) {
    return 'Your sign-in has expired or was refused: sign in again (open this page in a new tab), then repeat. Your text stays here.';
  }
  if (reply.failure === 'http' && reply.httpStatus === 413) {
    return 'This text is too large to save through the web server (its limit is 64 MiB of request): your text stays here. Save it in parts, or ask the administrator to raise the limit. (HTTP 413)';
  }
  if (reply.failure === 'http') {
    return `The web server answered HTTP ${reply.httpStatus} ${reply.detail || ''}: the editor's program may be stopped. Try again; if it stays, tell the administrator.`;
  }
  if (reply.failure === 'network') {
    return `The server cannot be reached (${reply.detail}): check the network, then repeat the ${action || 'request'}. Your text stays here.`;
  }
  return `The server's reply is not the editor's: try again. (${reply.detail})`;
}
