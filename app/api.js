// Talking to /api: the device credential, requests with a deadline, errors in
// the waiters' words, the last answers of reads, and the outbox of writes that
// survives lost answers, closed tabs and restarts (kept in IndexedDB, db.js).
//
// Every request carries the device credential in its own Authorization header
// and no cookie (credentials 'omit'): Chromium holds a request that may carry
// cookies and meets a 401 with a Basic challenge for its own login dialog, even
// when the request named a credential; without cookies it hands the 401 to us.
// The server then starts a session per request, which it lets lapse and bounds.
// The credential lives in this tab's sessionStorage only: a new tab or a
// restarted browser asks for it again, and the outbox waits until then.
//
// A waiter signs in on the server (signIn), which answers a short-lived token;
// every request carries it in X-Garcom-Token, so the server, not the device,
// names the waiter of each write. It is renewed before it lapses and ended on
// signOut. A write the server refused for the token (header X-Dazavud-Recusa)
// wrote nothing: the outbox waits for the waiter to sign in again and sends it
// once more.
//
// What costs the restaurant money once the kitchen has it on paper (cancelling
// or lowering a printed item, removing its add-ons, reprinting it) may need a
// manager: the server then refuses the write (X-Dazavud-Recusa
// gerente-obrigatorio), having written nothing, and the outbox asks the app for
// a manager's code, password and reason (onManagerNeeded) and sends the same
// request again with X-Gerente and X-Motivo. The manager's password lives in
// memory for that one request only: never in the outbox, never in storage.

import * as db from './db.js';
import { basic, waitText } from './format.js';

const CREDENTIAL = 'dz.aparelho';
const WAITER_TOKEN = 'dz.garcom.token';
const REFUSAL = {
  'garcom-token': 'A entrada do garçom expirou ou foi encerrada: entre de novo.',
  'garcom-obrigatorio': 'O servidor exige a entrada do garçom para gravar: entre de novo.',
};
const MANAGER_REQUIRED = 'gerente-obrigatorio';
const OLD_QUEUE = 'dz.fila'; // where the queue lived before the outbox: taken over once
export const TIMEOUT_MS = 8000;
export const PRINT_TIMEOUT_MS = 20000;
const RETRY_MS = 2500;

export class ApiError extends Error {
  // kind: 'auth' (401), 'rede' (no answer: the write may or may not have landed),
  // 'servidor' (the server answered with an error), 'recusado' (the operation said no),
  // 'garcom' (a write refused for the waiter's token: nothing was written),
  // 'gerente' (a write that needs a manager's approval: nothing was written),
  // 'espera' (429, too many wrong passwords from this device: nothing was read
  // or written; retryAfter says in how many seconds to try again).
  constructor(kind, message, status = 0, retryAfter = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
    this.retryAfter = retryAfter;
  }
}


// Retry-After in seconds (a number of seconds or an HTTP date); 0 when absent or unreadable.
function retryAfterSeconds(value) {
  if (!value) return 0;
  if (/^\d+$/.test(value.trim())) return Number(value.trim());
  const at = Date.parse(value);
  return Number.isNaN(at) ? 0 : Math.max(0, Math.ceil((at - Date.now()) / 1000));
}

export function hasCredential() {
  return sessionStorage.getItem(CREDENTIAL) !== null;
}

export function setCredential(user, password) {
  sessionStorage.setItem(CREDENTIAL, basic(user, password));
}

export function forgetCredential() {
  sessionStorage.removeItem(CREDENTIAL);
}

// A key for one user action, kept for every retry of that action.
export function newKey() {
  if (typeof crypto.randomUUID === 'function' && window.isSecureContext) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Path segments as the routes take them.
export function seg(value) {
  return encodeURIComponent(String(value));
}

// The error object's message, or the text of a sign-in answer ({"erro":"…"}).
function serverMessage(text) {
  try {
    const o = JSON.parse(text);
    if (o && typeof o.erro === 'string' && o.erro) return o.erro;
    return o && typeof o.message === 'string' && o.message ? o.message : '';
  } catch {
    return '';
  }
}

// ---- The waiter's token ----------------------------------------------------

function readToken() {
  try {
    const t = JSON.parse(sessionStorage.getItem(WAITER_TOKEN) ?? 'null');
    return t && typeof t.token === 'string' ? t : null;
  } catch {
    return null;
  }
}

export function hasWaiterToken() {
  return readToken() !== null;
}

let renewTimer = 0;
let waitForWaiter = null; // set by the app: resolves once a waiter signed in again

export function onWaiterNeeded(fn) {
  waitForWaiter = fn;
}

function keepToken(answer) {
  const seconds = Number(answer?.expira);
  if (typeof answer?.token !== 'string' || !Number.isFinite(seconds) || seconds <= 0) {
    throw new ApiError('servidor', 'O servidor deu uma resposta de entrada que o aplicativo não entende.');
  }
  sessionStorage.setItem(WAITER_TOKEN, JSON.stringify({ token: answer.token, until: Date.now() + seconds * 1000, seconds }));
  scheduleRenewal();
  signedInNow();
}

export function forgetWaiterToken() {
  clearTimeout(renewTimer);
  sessionStorage.removeItem(WAITER_TOKEN);
}

// Renewed when three quarters of its life have passed (at least a minute before its end).
function scheduleRenewal() {
  clearTimeout(renewTimer);
  const t = readToken();
  if (!t) return;
  const margin = Math.max(60000, (t.seconds * 1000) / 4);
  renewTimer = setTimeout(renew, Math.max(1000, t.until - Date.now() - margin));
}

async function renew() {
  if (!readToken()) return;
  try {
    keepToken(await request('/garcom/renovar', { method: 'POST' }));
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'recusado') {
      forgetWaiterToken();
      waitForWaiter?.();
    } else {
      // No answer: tried again in a minute; a token that lapses meanwhile is refused on the next write.
      renewTimer = setTimeout(renew, 60000);
    }
  }
}

// Signs the waiter in on the server. Resolves with { codusu, nomusu, codven, nomven };
// rejects with ApiError ('recusado' carries the server's one text for every refusal).
export async function signIn(codusu, senha) {
  const answer = await request('/garcom/entrar', { method: 'POST', body: { codusu, senha } });
  keepToken(answer);
  return { codusu: answer.codusu, nomusu: String(answer.nomusu ?? ''), codven: String(answer.codven ?? '').trim(), nomven: String(answer.nomven ?? '') };
}

// Ends the token on the server; the tab forgets it whatever the answer.
export async function signOut() {
  const had = readToken();
  forgetWaiterToken();
  if (!had) return;
  try {
    await fetch('/api/garcom/sair', {
      method: 'POST',
      headers: { Accept: 'application/json', Authorization: sessionStorage.getItem(CREDENTIAL) ?? '', 'X-Garcom-Token': had.token },
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    // The token lapses on its own.
  }
}

scheduleRenewal();

// The credential headers of a request, for a stream that makes its own (eventos.js).
export function streamHeaders() {
  const headers = {};
  const credential = sessionStorage.getItem(CREDENTIAL);
  if (credential) headers.Authorization = credential;
  const waiterToken = readToken();
  if (waiterToken) headers['X-Garcom-Token'] = waiterToken.token;
  return headers;
}

// One request to /api. Resolves with the parsed JSON answer (null for an empty
// body, which the server gives for an empty list); rejects with ApiError.
// extra: more headers for this one request (a manager's approval).
export async function request(path, { method = 'GET', body, key, timeout = TIMEOUT_MS, extra } = {}) {
  const headers = { Accept: 'application/json', ...extra };
  const credential = sessionStorage.getItem(CREDENTIAL);
  if (credential) headers.Authorization = credential;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (key) headers['Idempotency-Key'] = key;
  const waiterToken = readToken();
  if (waiterToken) headers['X-Garcom-Token'] = waiterToken.token;
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeout);
  let response;
  let text;
  try {
    response = await fetch(`/api${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
      cache: 'no-store',
      credentials: 'omit',
    });
    text = await response.text();
  } catch {
    throw new ApiError('rede', timedOut ? 'O servidor não respondeu a tempo.' : 'Sem conexão com o servidor.');
  } finally {
    clearTimeout(timer);
  }
  const status = response.status;
  if (status === 401) throw new ApiError('auth', 'Usuário ou senha do aparelho incorretos.', status);
  // A first request under this key is still running: its answer will come on a retry.
  if (status === 409) throw new ApiError('rede', 'O servidor ainda está processando o pedido anterior.', status);
  if (status === 429) {
    const seconds = retryAfterSeconds(response.headers.get('Retry-After'));
    throw new ApiError('espera', `Muitas tentativas erradas de senha neste aparelho. Tente de novo ${waitText(seconds)}.`, status, seconds);
  }
  const refusal = response.headers.get('X-Dazavud-Recusa');
  if (refusal === MANAGER_REQUIRED) throw new ApiError('gerente', 'Este item já foi para a cozinha. Um gerente precisa autorizar.', status);
  if (refusal) throw new ApiError('garcom', REFUSAL[refusal] ?? 'O servidor recusou a operação sem o garçom.', status);
  // A sign-in route's own answers: its text, in the waiter's words.
  if (path.startsWith('/garcom/') && (status === 400 || status === 403 || status === 503) && serverMessage(text)) {
    throw new ApiError(status === 403 ? 'recusado' : 'servidor', serverMessage(text), status);
  }
  if (status === 503) throw new ApiError('rede', 'O servidor está reiniciando.', status);
  // The key came with another request before: a fault of this app, never worth a retry.
  if (status === 422 && key) throw new ApiError('servidor', 'O servidor recusou: a chave desta operação já foi usada em outro pedido (falha do aplicativo).', status);
  if (status >= 400) {
    const detail = serverMessage(text);
    throw new ApiError('servidor', `O servidor recusou a operação (${status})${detail ? `: ${detail}` : '.'}`, status);
  }
  if (text.trim() === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError('servidor', 'O servidor deu uma resposta que o aplicativo não entende.', status);
  }
}

// A list route: [] for the empty body.
export async function list(path) {
  const answer = await request(path);
  return Array.isArray(answer) ? answer : [];
}

// ---- The last answers of reads ----------------------------------------------
//
// A screen's reads (the tables, a table's items, the catalogue) keep their
// last answer, in memory and in IndexedDB, so a screen that loses the network
// shows what it had, saying how old it is, even after a reload. Never the
// users' list or anything else that may carry a password.

const keptReads = new Map(); // path -> { path, value, at }
const KEPT_FOR_MS = 24 * 3600 * 1000;

function keep(path, value) {
  const entry = { path, value, at: Date.now() };
  keptReads.set(path, entry);
  db.put(db.READS, entry).catch((e) => console.warn('Leitura não guardada no aparelho:', e));
}

async function kept(path) {
  if (keptReads.has(path)) return keptReads.get(path);
  const entry = await db.get(db.READS, path).catch(() => undefined);
  if (!entry || Date.now() - entry.at > KEPT_FOR_MS) return null;
  keptReads.set(path, entry);
  return entry;
}

// A list route, and when no answer comes the last answer this device kept of
// it. Resolves with { value, at, old } (at: when the server gave it);
// rejects as list() does when nothing was kept.
export async function listKept(path) {
  try {
    const value = await list(path);
    keep(path, value);
    return { value, at: Date.now(), old: false };
  } catch (e) {
    if (!(e instanceof ApiError) || e.kind !== 'rede') throw e;
    const entry = await kept(path);
    if (!entry) throw e;
    return { value: entry.value, at: entry.at, old: true };
  }
}

// A day's old reads go, so the device keeps no more than one service's worth.
async function pruneReads() {
  const entries = await db.all(db.READS).catch(() => []);
  const old = entries.filter((e) => Date.now() - e.at > KEPT_FOR_MS);
  if (old.length) await db.tx(db.READS, 'readwrite', (s) => { for (const e of old) s.delete(e.path); }).catch(() => {});
}

// ---- The outbox of writes ----------------------------------------------------
//
// A user action becomes one operation: its steps (the requests, in order) with
// their bodies and Idempotency-Keys fixed before the first is sent. A step
// that gets no answer is sent again exactly as it was (the same item id, the
// same key), never under a new one; an operation ends only on an answer.
//
// The outbox lives in IndexedDB (db.js): an operation is stored before its
// first request, its progress (next) after each answer, and it is removed only
// once the server answered it, so a reload, a closed tab or a restart of the
// phone resumes it. A tab without the device's credential and a waiter's
// token (a new tab, a restarted browser) sends nothing until a waiter signs in.
//
// Order: per table. A table's operations go one after the other, in the order
// IndexedDB numbered them (seq); tables do not wait for each other, so a table
// waiting for a manager or a printer holds up no other. The manager's dialog
// is asked for by one table at a time.
//
// One tab sends: the holder of the Web Lock "dz.fila", asked for once a waiter
// signed in and held while the tab lives; where the API is missing (it needs a
// secure context, and a LAN address over plain HTTP is none) a lease in
// IndexedDB renewed every few seconds stands in. Every tab stores its own
// operations, and all hear of every change on a BroadcastChannel.

// What each kind of answer means. Returns { ok, message, value? }.
const CHECKS = {
  sucesso: (a) => ({ ok: a?.mensagem === 'SUCESSO', message: a?.mensagem === 'ERRO' ? 'O servidor recusou: nada foi gravado.' : `Resposta inesperada: ${a?.mensagem ?? 'vazia'}` }),
  // The item's id, drawn before its add; "0" means the server drew none.
  gerarid: (a) => {
    const id = Number(a?.id);
    return Number.isInteger(id) && id > 0 ? { ok: true, message: '', value: id } : { ok: false, message: 'O servidor não gerou o código do item; nada foi adicionado.' };
  },
  cozinha: (a) => {
    const r = a?.result;
    if (r === '1') return { ok: true, message: 'Enviado para a cozinha ✓' };
    if (r === '0') return { ok: true, message: 'Nada novo para enviar à cozinha.' };
    if (r === '2') return { ok: false, message: 'A impressora da cozinha falhou; os itens continuam NOVO.' };
    return { ok: false, message: 'Resposta inesperada da impressão da cozinha.' };
  },
  reimpressao: (a) => {
    if (a?.mensagem === 'SUCESSO') return { ok: true, message: 'Item reimpresso na cozinha ✓' };
    if (String(a?.mensagem).toLowerCase() === 'erro') return { ok: false, message: 'Item não encontrado nesta mesa; nada foi impresso.' };
    return { ok: false, message: `Falha na impressora da cozinha: ${a?.mensagem ?? 'sem resposta'}` };
  },
  conferencia: (a) => {
    const m = String(a?.mensagem ?? '');
    if (m === 'SUCESSO') return { ok: true, message: 'Conferência impressa no caixa ✓' };
    if (m === 'ERRO') return { ok: false, message: 'Mesa não encontrada; a conferência não foi impressa.' };
    return { ok: false, message: `Falha na impressora do caixa: ${m.replace(/^ERRO\s*-\s*/, '') || 'sem resposta'}` };
  },
};

// The operations not yet answered, by seq; one still being stored has none yet and comes last.
// op.state: 'fila' (its turn has not come), 'pendente' (being sent), 'verificando' (no
// answer: sent again, unchanged, once the network answers), 'aguardando' (a manager, the
// credential or a waiter's sign-in); 'feito' and 'falhou' once answered, when it leaves.
let queue = [];
const listeners = new Set();
const lanes = new Set(); // the tables whose operations this tab is sending
let sending = false; // this tab holds the lock (or the lease)
let waitForCredential = null; // set by the app: resolves once the credential is entered again
let askManager = null; // set by the app: resolves with a manager's approval, or null when the waiter gives up
let managerTurn = Promise.resolve(); // one manager's dialog at a time
const tab = newKey();
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('dz.fila') : null;
let memorySeq = 1e12; // numbers for operations IndexedDB could not store: after every stored one

const bySeq = (a, b) => (a.seq ?? Infinity) - (b.seq ?? Infinity);

function tell(event) {
  for (const fn of listeners) fn(event);
}

// This tab's change, told here and to the other tabs.
function share(event) {
  tell(event);
  channel?.postMessage({ from: tab, op: event.op, done: Boolean(event.done) });
}

// The operation as it stands now, on disk; a failure to write is logged (the
// operation goes on from memory in this tab).
async function save(op) {
  if (op.seq >= 1e12) return;
  try {
    await db.put(db.OUTBOX, op);
  } catch (e) {
    console.warn('Operação não guardada no aparelho:', e);
  }
}

export function onQueue(fn) {
  listeners.add(fn);
}

export function onCredentialNeeded(fn) {
  waitForCredential = fn;
}

// fn({ op, again, motivo }) resolves with { codusu, senha, motivo } or null.
// again: the manager given last was refused; motivo: the reason typed then.
export function onManagerNeeded(fn) {
  askManager = fn;
}

// The reason as X-Motivo takes it: one line, at most 200 characters, percent-encoded UTF-8.
function reasonHeader(text) {
  return encodeURIComponent(Array.from(String(text).replace(/\s+/g, ' ').trim()).slice(0, 200).join(''));
}

export function pending() {
  return queue.slice();
}

// Whether op was made in this tab (and not in another, or one closed since).
export function madeHere(op) {
  return op.aba === tab;
}

// step: { path, method?, body?, key?, check, timeout?, what?, takesItemId? }
// takesItemId: the body field that gets the id a 'gerarid' step before it drew.
export function enqueue(kind, label, mesa, steps, extra = {}) {
  const op = { id: newKey(), kind, label, mesa, steps, next: 0, state: 'fila', message: '', criado: Date.now(), aba: tab, ...extra };
  queue.push(op);
  tell({ op });
  store(op);
  return op;
}

// Stored first, then announced and sent: nothing leaves before it is on disk.
async function store(op) {
  try {
    op.seq = await db.put(db.OUTBOX, op);
  } catch (e) {
    console.warn('Operação guardada só nesta aba:', e);
    op.seq = memorySeq++;
  }
  queue.sort(bySeq);
  share({ op });
  run();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Another try after a lost answer: in a moment, or once the phone has a network again.
function retryPause() {
  return new Promise((resolve) => {
    const done = () => {
      window.removeEventListener('online', done);
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(done, navigator.onLine === false ? 15000 : RETRY_MS);
    window.addEventListener('online', done);
  });
}

// What waits for this tab to have both the device's credential and a waiter's token.
let signInWaiters = [];
const WAITS_FOR_SIGN_IN = 'Aguardando a entrada do garçom neste aparelho para enviar.';

function signedInNow() {
  const waiting = signInWaiters;
  signInWaiters = [];
  for (const r of waiting) r();
  claimSending();
}

async function untilSignedIn(op) {
  while (!hasCredential() || !readToken()) {
    op.state = 'aguardando';
    op.message = WAITS_FOR_SIGN_IN;
    share({ op });
    await new Promise((r) => signInWaiters.push(r));
  }
}

async function runStep(op, step) {
  // A manager's approval for this step: in this variable only, gone when the step ends.
  let approval = null;
  let motivo = '';
  for (;;) {
    await untilSignedIn(op);
    if (op.state !== 'pendente') {
      op.state = 'pendente';
      share({ op });
    }
    try {
      const answer = await request(step.path, { method: step.method ?? 'GET', body: step.body, key: step.key, timeout: step.timeout ?? TIMEOUT_MS, extra: approval ?? undefined });
      return CHECKS[step.check](answer);
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      // Refused for want of a manager: nothing was written (and the server kept no answer under
      // the key), so the same request goes again, under the same key, with the manager's approval.
      if (e.kind === 'gerente' && askManager) {
        const given = await managerFor(op, approval !== null, motivo);
        if (!given) return { ok: false, message: 'Sem a autorização de um gerente: nada foi alterado.' };
        motivo = given.motivo ?? '';
        approval = { 'X-Gerente': basic(String(given.codusu).trim(), given.senha) };
        if (motivo.trim()) approval['X-Motivo'] = reasonHeader(motivo);
        continue;
      }
      // Too many wrong passwords from this device: nothing was read; the same request goes again after the wait.
      if (e.kind === 'espera') {
        op.state = 'aguardando';
        op.message = e.message;
        share({ op });
        await sleep(Math.max(1, e.retryAfter || 60) * 1000);
        continue;
      }
      if (e.kind === 'auth' && waitForCredential) {
        op.state = 'aguardando';
        op.message = 'A sessão do aparelho expirou: entre de novo para continuar.';
        share({ op });
        await waitForCredential();
        continue;
      }
      // Refused for the waiter's token: nothing was written, so it is sent again once a waiter signed in.
      if (e.kind === 'garcom' && waitForWaiter) {
        forgetWaiterToken();
        op.state = 'aguardando';
        op.message = `${e.message} O que estava sendo feito continua em seguida.`;
        share({ op });
        await waitForWaiter();
        continue;
      }
      if (e.kind === 'rede') {
        op.state = 'verificando';
        op.message = `${e.message} Tentando de novo, sem repetir o pedido…`;
        op.tries = (op.tries ?? 0) + 1;
        await save(op);
        share({ op });
        await retryPause();
        continue;
      }
      return { ok: false, message: e.message };
    }
  }
}

// The manager's dialog for op, once the one another table asked for is gone.
function managerFor(op, again, motivo) {
  const turn = managerTurn.then(async () => {
    op.state = 'aguardando';
    op.message = 'Aguardando a autorização de um gerente.';
    share({ op });
    return askManager({ op, again, motivo });
  });
  managerTurn = turn.catch(() => null);
  return turn;
}

// The id a step drew goes into the bodies that wait for it, before any of them is sent.
function fillItemId(op, id) {
  op.itemId = id;
  for (const s of op.steps.slice(op.next + 1)) {
    if (s.takesItemId) s.body = { ...s.body, [s.takesItemId]: id };
  }
}

async function send(op) {
  let result = { ok: true, message: '' };
  while (op.next < op.steps.length) {
    // The lease went to another tab (this one was frozen past its end): that tab goes on from here.
    if (!sending) return;
    const step = op.steps[op.next];
    result = await runStep(op, step);
    if (!result.ok) {
      const before = op.next > 0 && op.steps[op.next - 1].check !== 'gerarid' ? ' O que veio antes foi gravado.' : '';
      result = { ok: false, message: `${step.what ? `${step.what}: ` : ''}${result.message}${before}` };
      break;
    }
    if (step.check === 'gerarid') fillItemId(op, result.value);
    op.next += 1;
    await save(op);
  }
  // Answered, for good or ill: it leaves the outbox.
  if (op.seq < 1e12) await db.remove(db.OUTBOX, op.seq).catch((e) => console.warn('Operação não retirada do aparelho:', e));
  queue = queue.filter((o) => o !== op);
  op.state = result.ok ? 'feito' : 'falhou';
  op.message = result.message;
  op.landedAfterRetry = (op.tries ?? 0) > 0;
  share({ op, done: true });
}

// Each table's operations, one after the other, while this tab sends.
async function lane(mesa) {
  lanes.add(mesa);
  try {
    for (;;) {
      const op = sending ? queue.find((o) => o.mesa === mesa && o.seq !== undefined) : undefined;
      if (!op) return;
      await send(op);
    }
  } finally {
    lanes.delete(mesa);
  }
}

function run() {
  if (!sending) return;
  for (const op of queue) {
    if (op.seq !== undefined && !lanes.has(op.mesa)) lane(op.mesa);
  }
}

// ---- Which tab sends ----------------------------------------------------------

const LEASE = 'remetente';
const LEASE_MS = 10000;
let claimed = false;

// This tab becomes the sender as soon as no other is: with a Web Lock held for
// the tab's life, or else a lease.
function claimSending() {
  if (claimed || !hasCredential() || !readToken()) return;
  claimed = true;
  if (navigator.locks?.request) {
    navigator.locks.request('dz.fila', () => {
      startSending();
      return new Promise(() => {}); // held until the tab goes
    });
  } else {
    holdLease();
  }
}

async function startSending() {
  // The other sender is gone: what it left in the outbox is ours now, as stored.
  const stored = await db.all(db.OUTBOX).catch(() => null);
  if (stored) {
    const unstored = queue.filter((o) => o.seq === undefined || o.seq >= 1e12);
    queue = [...stored.map((o) => ({ ...o, state: 'fila' })), ...unstored].sort(bySeq);
    for (const op of queue) tell({ op });
  }
  sending = true;
  run();
}

// The lease: taken when free or lapsed, renewed every few seconds; a tab that
// lost it (frozen in the background past its end) sends no further step.
async function holdLease() {
  // A tab that goes (closed, reloaded) lets the next take over at once; one that dies is outlived by LEASE_MS.
  window.addEventListener('pagehide', () => {
    sending = false;
    db.dropLease(LEASE, tab);
  });
  for (;;) {
    const held = await db.takeLease(LEASE, tab, LEASE_MS).catch(() => true);
    if (held && !sending) startSending();
    if (!held) sending = false;
    await sleep(held ? LEASE_MS / 3 : LEASE_MS / 2);
  }
}

channel?.addEventListener('message', ({ data }) => {
  if (!data || data.from === tab || !data.op) return;
  const i = queue.findIndex((o) => o.id === data.op.id);
  if (data.done) {
    if (i >= 0) queue.splice(i, 1);
  } else if (i >= 0) {
    // The sender's copy is the one that counts; this tab's, when it sends, is that.
    if (!sending) queue[i] = data.op;
  } else {
    queue.push(data.op);
    queue.sort(bySeq);
  }
  tell({ op: data.op, done: data.done });
  run();
});

// Loads the outbox (and one left in sessionStorage by an older version of the
// app), then sends it once this tab may.
export async function start() {
  const stored = await db.all(db.OUTBOX).catch(() => []);
  const known = new Set(queue.map((o) => o.id));
  // A new tab or a restarted browser: what was left waits for a waiter to sign in here.
  const resting = hasCredential() && readToken() ? { state: 'fila' } : { state: 'aguardando', message: WAITS_FOR_SIGN_IN };
  queue.push(...stored.filter((o) => !known.has(o.id)).map((o) => ({ ...o, ...resting })));
  queue.sort(bySeq);
  for (const op of queue) tell({ op });
  let left = [];
  try {
    left = JSON.parse(sessionStorage.getItem(OLD_QUEUE) ?? '[]');
  } catch {
    left = [];
  }
  sessionStorage.removeItem(OLD_QUEUE);
  for (const op of left) {
    queue.push({ ...op, state: 'fila' });
    store(queue[queue.length - 1]);
  }
  pruneReads();
  claimSending();
}
