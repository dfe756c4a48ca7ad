// The program's API: one POST per request, the text as Base64 of its UTF-8
// form both ways. Large texts are encoded and decoded a slice at a time, so
// that the page keeps answering the user's input meanwhile.
const PROGRAM_URL = 'cgi-bin/txt_editor.cgi';
// Bytes per btoa() call: a multiple of 3, so the pieces join into one valid
// Base64 text, and small enough for String.fromCharCode.apply.
const BASE64_CHUNK = 3 * 4096;
// Bytes of a save's text turned into its request body between two looks at
// the user's input (a multiple of BASE64_CHUNK).
const BODY_SLICE = BASE64_CHUNK * 64;
// Characters of an open's Base64 decoded between two looks at the user's
// input: a multiple of 4, so that each slice decodes alone.
const DECODE_SLICE = 4 * 256 * 1024;
// Base64's characters that a form value must escape.
const FORM_ESCAPE = { '+': '%2B', '/': '%2F', '=': '%3D' };

export const mib = (bytes) => `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;

// Resolves in a task of its own, after the input that waits. (A message,
// unlike a timer, is not slowed down while the tab is in the background.)
export function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// The form body of a save: FIELDS, then BYTES as the content's Base64, built
// a slice at a time between the user's input.
export async function saveBody(fields, bytes) {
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

export function base64ToUtf8(base64) {
  return utf8Text(base64Bytes(base64));
}

// The same, a slice at a time between the user's input, for a large open.
// Throws as atob() does on a text that is not Base64.
export async function base64ToUtf8Slowly(base64) {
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

// Sends one request to the program: FIELDS, or a form body already built (a
// Blob). Resolves to the reply object, or to { failure, httpStatus } when
// there is no usable reply. ONPROGRESS(bytes) is called while a long reply
// arrives.
export async function callProgram(fields, onProgress) {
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
