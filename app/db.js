// What this device keeps across reloads, closed tabs and restarts, in
// IndexedDB: the outbox of writes not yet answered, the last answers of the
// screens' reads, and (where the Web Locks API is missing) the lease saying
// which tab sends the outbox. Never a credential: the device's and the
// waiter's stay in the tab's sessionStorage, a manager's in memory.
//
// Every function resolves even when IndexedDB cannot be opened (a browser
// that refuses it): the app then keeps its outbox in memory for this tab.

const NAME = 'dazavud';
const VERSION = 1;
export const OUTBOX = 'fila'; // key: seq, drawn by IndexedDB, so tabs share one order
export const READS = 'leituras'; // key: the read's path
export const META = 'meta'; // key: a name (the sending lease)

let opening = null;

function open() {
  opening ??= new Promise((resolve) => {
    let req;
    try {
      req = indexedDB.open(NAME, VERSION);
    } catch (e) {
      console.warn('IndexedDB indisponível:', e);
      resolve(null);
      return;
    }
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(OUTBOX)) db.createObjectStore(OUTBOX, { keyPath: 'seq', autoIncrement: true });
      if (!db.objectStoreNames.contains(READS)) db.createObjectStore(READS, { keyPath: 'path' });
      if (!db.objectStoreNames.contains(META)) db.createObjectStore(META, { keyPath: 'name' });
    };
    req.onsuccess = () => {
      const db = req.result;
      // A newer version opened in another tab: this one lets go, and opens again on its next use.
      db.onversionchange = () => {
        db.close();
        opening = null;
      };
      resolve(db);
    };
    req.onerror = () => {
      console.warn('IndexedDB indisponível:', req.error);
      resolve(null);
    };
    req.onblocked = () => console.warn('IndexedDB: outra aba segura uma versão antiga.');
  });
  return opening;
}

export async function available() {
  return (await open()) !== null;
}

// Runs fn(store) in one transaction; resolves with what fn's last request
// gave once the transaction committed (so the data is on disk as far as the
// browser promises), or rejects with the transaction's error.
export async function tx(name, mode, fn) {
  const db = await open();
  if (!db) throw new Error('IndexedDB indisponível');
  return new Promise((resolve, reject) => {
    const t = db.transaction(name, mode, { durability: 'strict' });
    let result;
    const req = fn(t.objectStore(name));
    if (req) req.onsuccess = () => { result = req.result; };
    t.oncomplete = () => resolve(result);
    t.onerror = () => reject(t.error);
    t.onabort = () => reject(t.error ?? new Error('transação abortada'));
  });
}

export const put = (name, value) => tx(name, 'readwrite', (s) => s.put(value));
export const remove = (name, key) => tx(name, 'readwrite', (s) => s.delete(key));
export const get = (name, key) => tx(name, 'readonly', (s) => s.get(key));
export const all = (name) => tx(name, 'readonly', (s) => s.getAll());

// Takes the lease `name` for `tab` until ms from now, when it is free, lapsed
// or already this tab's; resolves with whether the tab holds it. One
// transaction reads and writes, so two tabs never both take it. Without
// IndexedDB every tab keeps its own outbox, and holds the lease of it.
export async function takeLease(name, tab, ms) {
  const db = await open();
  if (!db) return true;
  return new Promise((resolve, reject) => {
    const t = db.transaction(META, 'readwrite');
    const s = t.objectStore(META);
    let held = false;
    const req = s.get(name);
    req.onsuccess = () => {
      const lease = req.result;
      const now = Date.now();
      if (!lease || lease.tab === tab || lease.until < now) {
        s.put({ name, tab, until: now + ms });
        held = true;
      }
    };
    t.oncomplete = () => resolve(held);
    t.onerror = () => reject(t.error);
    t.onabort = () => reject(t.error ?? new Error('transação abortada'));
  });
}

// Gives the lease up, if this tab holds it: another tab need not wait out its end.
export async function dropLease(name, tab) {
  const db = await open();
  if (!db) return;
  const t = db.transaction(META, 'readwrite');
  const s = t.objectStore(META);
  const req = s.get(name);
  req.onsuccess = () => {
    if (req.result?.tab === tab) s.delete(name);
  };
}
