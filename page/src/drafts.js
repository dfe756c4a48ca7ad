// Drafts: the unsaved text of a file kept in the browser (IndexedDB) while
// the user types, so that a closed tab or a crashed browser loses nothing.
// One draft per path ('' for a text without a name) holds the text as the
// editor has it, the text as it was opened, the version it was opened at
// and the properties a save uses. A save or a discard removes it; the
// oldest drafts go first once there are too many or they hold too much.
const DB_NAME = 'text-editor';
const STORE = 'drafts';
const INDEX = 'draft-sizes';
const MAX_DRAFTS = 20;
// Characters in all drafts together (texts and texts as opened).
const MAX_CHARACTERS = 48 * 1024 * 1024;

let database = null;

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function open() {
  if (!database) {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => {
      req.result.createObjectStore(STORE, { keyPath: 'path' });
      req.result.createObjectStore(INDEX, { keyPath: 'path' });
    };
    database = request(req).catch((err) => {
      database = null;
      throw err;
    });
  }
  return database;
}

function done(transaction) {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error);
  });
}

// Keeps DRAFT ({ path, text, base, version, saveEncoding, lineEnds, bom });
// resolves to true once it is stored.
export async function keepDraft(draft) {
  try {
    const db = await open();
    const size = draft.text.length + (draft.base ? draft.base.length : 0);
    const time = Date.now();
    const tx = db.transaction([STORE, INDEX], 'readwrite');
    tx.objectStore(STORE).put({ ...draft, time });
    tx.objectStore(INDEX).put({ path: draft.path, time, size });
    const sizes = await request(tx.objectStore(INDEX).getAll());
    // The newest first; what does not fit goes, the draft just kept aside.
    sizes.sort((a, b) => b.time - a.time);
    let total = 0;
    sizes.forEach((entry, n) => {
      total += entry.size;
      if (entry.path !== draft.path && (n >= MAX_DRAFTS || total > MAX_CHARACTERS)) {
        tx.objectStore(STORE).delete(entry.path);
        tx.objectStore(INDEX).delete(entry.path);
      }
    });
    await done(tx);
    return true;
  } catch {
    return false;
  }
}

// The draft of PATH, or null.
export async function findDraft(path) {
  try {
    const db = await open();
    const draft = await request(db.transaction(STORE).objectStore(STORE).get(path));
    return draft && typeof draft.text === 'string' ? draft : null;
  } catch {
    return null;
  }
}

export async function dropDraft(path) {
  try {
    const db = await open();
    const tx = db.transaction([STORE, INDEX], 'readwrite');
    tx.objectStore(STORE).delete(path);
    tx.objectStore(INDEX).delete(path);
    await done(tx);
  } catch {
    // nothing kept, nothing to drop
  }
}
