// The server's stream of what changed (GET /api/eventos), for the waiters'
// app and the kitchen's screen (which imports it from /app/). Read with fetch
// and a stream reader, not EventSource: the request carries the device
// credential in its own Authorization header with no cookie (credentials
// 'omit'), as every other request of the pages does, and EventSource can send
// neither.
//
// A stream that ends, fails or goes silent past three heartbeats is opened
// again after the server's retry (3 s), longer each time it fails in a row,
// with the id of the last event it got in Last-Event-ID: the server (any
// instance) sends what was missed, or says to read everything again. The
// browser's word that the device went offline counts as a failure at once (a
// connection that lost its network can take long to fail by itself), and its
// word that it is back, as the moment to try again. A 401 ends it: the page
// asks for the credential and opens it again.

export const RETRY_MS = 3000;
const MAX_RETRY_MS = 30000;
const CONNECT_MS = 8000; // for the answer's headers
const SILENT_MS = 45000; // the server says something every 15 s

// The text/event-stream format, fed in whatever pieces the network cuts it
// into. push(text) returns the events its blank lines completed, oldest first:
// { event, data, id } (data as sent, its lines joined with "\n"). A block's id
// counts once its blank line came, so a stream cut mid-block resumes at the
// block before; a block with an id and no data moves the id on and is no
// event. Comment lines (":") are skipped.
export class EventReader {
  constructor(lastId = '') {
    this.lastId = lastId; // of the last complete block
    this.retry = null; // the server's retry: field, in ms, once it sent one
    this.rest = '';
    this.id = lastId;
    this.type = '';
    this.data = [];
  }

  push(text) {
    const out = [];
    this.rest += text;
    let start = 0;
    for (let i = 0; i < this.rest.length; i += 1) {
      const c = this.rest[i];
      if (c !== '\n' && c !== '\r') continue;
      // A CR last may be the first half of a CRLF: the next piece says.
      if (c === '\r' && i + 1 === this.rest.length) break;
      this.line(this.rest.slice(start, i), out);
      if (c === '\r' && this.rest[i + 1] === '\n') i += 1;
      start = i + 1;
    }
    this.rest = this.rest.slice(start);
    return out;
  }

  line(text, out) {
    if (text === '') {
      this.lastId = this.id;
      if (this.data.length) out.push({ event: this.type || 'message', data: this.data.join('\n'), id: this.id });
      this.type = '';
      this.data = [];
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.type = value;
    else if (field === 'data') this.data.push(value);
    else if (field === 'id' && !value.includes('\0')) this.id = value;
    else if (field === 'retry' && /^\d+$/.test(value)) this.retry = Number(value);
  }
}

// The wait before the next try, after `failures` in a row: the server's retry,
// doubled each time up to MAX_RETRY_MS, give or take a fifth so that the
// phones of a restaurant do not all come back at the same instant.
export function retryDelay(retryMs, failures, atLeastMs = 0) {
  const base = Math.min(MAX_RETRY_MS, retryMs * 2 ** Math.max(0, failures - 1));
  return Math.max(atLeastMs, Math.round(base * (0.8 + Math.random() * 0.4)));
}

// One stream, opened by open() and kept open until close().
//   headers(): the request's credential headers, asked for at each try
//   onEvent(kind, data): each event, its data parsed (null when it is no JSON)
//   onState(state): 'ao-vivo' once the server said aberto, 'caiu' when the
//     stream failed (it tries again by itself), 'fechado' after close() or a 401
//   onRefused(): the server answered 401; the stream stays closed
export function listen({ headers, onEvent, onState = () => {}, onRefused = () => {} }) {
  let lastId = '';
  let retryMs = RETRY_MS;
  let failures = 0;
  let current = null; // the AbortController of the try under way
  let timer = 0;
  let state = 'fechado';

  const set = (s) => {
    if (s === state) return;
    state = s;
    onState(s);
  };

  const deliver = (e) => {
    let data = null;
    try {
      data = JSON.parse(e.data);
    } catch {
      // Not ours to read: the kind alone still says something changed.
    }
    if (e.event === 'aberto') {
      failures = 0;
      set('ao-vivo');
    }
    onEvent(e.event, data);
  };

  async function connect() {
    timer = 0;
    const controller = new AbortController();
    current = controller;
    let silence = 0;
    const quietFor = (ms) => {
      clearTimeout(silence);
      silence = setTimeout(() => controller.abort(), ms);
    };
    let status = 0;
    let waitMs = 0;
    try {
      const h = { Accept: 'text/event-stream', ...headers() };
      if (lastId) h['Last-Event-ID'] = lastId;
      quietFor(CONNECT_MS);
      const response = await fetch('/api/eventos', { headers: h, credentials: 'omit', cache: 'no-store', signal: controller.signal });
      status = response.status;
      if (status !== 200 || !response.body) {
        waitMs = (Number(response.headers.get('Retry-After')) || 0) * 1000;
        await response.body?.cancel();
      } else {
        const reader = new EventReader(lastId);
        const body = response.body.pipeThrough(new TextDecoderStream()).getReader();
        for (;;) {
          quietFor(SILENT_MS);
          const { value, done } = await body.read();
          if (done || current !== controller) break;
          const events = reader.push(value);
          lastId = reader.lastId;
          retryMs = reader.retry ?? retryMs;
          for (const e of events) deliver(e);
        }
      }
    } catch {
      // No answer, cut off, silent too long or closed: told apart below.
    } finally {
      clearTimeout(silence);
    }
    if (current !== controller) return; // closed, or opened anew meanwhile
    current = null;
    if (status === 401) {
      set('fechado');
      onRefused();
      return;
    }
    failures += 1;
    set('caiu');
    timer = setTimeout(connect, retryDelay(retryMs, failures, waitMs));
  }

  // Offline: the stream is down now, and tried again on the usual back-off.
  window.addEventListener('offline', () => {
    if (!current) return;
    const c = current;
    current = null;
    c.abort();
    failures += 1;
    set('caiu');
    clearTimeout(timer);
    timer = setTimeout(connect, retryDelay(retryMs, failures));
  });
  // Online again: tried at once.
  window.addEventListener('online', () => {
    if (!timer) return;
    clearTimeout(timer);
    connect();
  });

  return {
    open() {
      if (current || timer) return;
      connect();
    },
    close() {
      clearTimeout(timer);
      timer = 0;
      const c = current;
      current = null;
      c?.abort();
      set('fechado');
    },
    get state() {
      return state;
    },
  };
}
