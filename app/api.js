// Talking to /api: the device credential, requests with a deadline, errors in
// the waiters' words, and the queue of writes that survives lost answers.
//
// Every request carries the device credential in its own Authorization header
// and no cookie (credentials 'omit'): Chromium holds a request that may carry
// cookies and meets a 401 with a Basic challenge for its own login dialog, even
// when the request named a credential; without cookies it hands the 401 to us.
// The server then starts a session per request, which it lets lapse and bounds.
// The credential lives in this tab's sessionStorage only.
//
// A waiter signs in on the server (signIn), which answers a short-lived token;
// every request carries it in X-Garcom-Token, so the server, not the device,
// names the waiter of each write. It is renewed before it lapses and ended on
// signOut. A write the server refused for the token (header X-Dazavud-Recusa)
// wrote nothing: the queue waits for the waiter to sign in again and sends it
// once more.
//
// What costs the restaurant money once the kitchen has it on paper (cancelling
// or lowering a printed item, removing its add-ons, reprinting it) may need a
// manager: the server then refuses the write (X-Dazavud-Recusa
// gerente-obrigatorio), having written nothing, and the queue asks the app for
// a manager's code, password and reason (onManagerNeeded) and sends the same
// request again with X-Gerente and X-Motivo. The manager's password lives in
// memory for that one request only: never in the saved queue, never in storage.

import { waitText } from './format.js';

const CREDENTIAL = 'dz.aparelho';
const WAITER_TOKEN = 'dz.garcom.token';
const REFUSAL = {
  'garcom-token': 'A entrada do garçom expirou ou foi encerrada: entre de novo.',
  'garcom-obrigatorio': 'O servidor exige a entrada do garçom para gravar: entre de novo.',
};
const MANAGER_REQUIRED = 'gerente-obrigatorio';
const QUEUE = 'dz.fila';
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

// "Basic <Base64 of the UTF-8 of user:password>", as Authorization and X-Gerente take it.
function basic(user, password) {
  const bytes = new TextEncoder().encode(`${user}:${password}`);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return `Basic ${btoa(binary)}`;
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

// ---- The queue of writes -------------------------------------------------
//
// A user action becomes one operation: its steps (the requests, in order) with
// their bodies and keys fixed before the first is sent. A step that gets no
// answer is sent again exactly as it was (the same item id, the same
// Idempotency-Key), never under a new one; an operation ends only on an answer.
// The queue is kept in sessionStorage, so a reload of the tab resumes it.

// What each kind of answer means. Returns { ok, message }.
const CHECKS = {
  sucesso: (a) => ({ ok: a?.mensagem === 'SUCESSO', message: a?.mensagem === 'ERRO' ? 'O servidor recusou: nada foi gravado.' : `Resposta inesperada: ${a?.mensagem ?? 'vazia'}` }),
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

let queue = [];
try {
  queue = JSON.parse(sessionStorage.getItem(QUEUE) ?? '[]');
} catch {
  queue = [];
}
const listeners = new Set();
let running = false;
let waitForCredential = null; // set by the app: resolves once the credential is entered again
let askManager = null; // set by the app: resolves with a manager's approval, or null when the waiter gives up

function save() {
  sessionStorage.setItem(QUEUE, JSON.stringify(queue));
}

function tell(event) {
  for (const fn of listeners) fn(event);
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

// step: { path, method?, body?, key?, check, timeout? }
export function enqueue(kind, label, mesa, steps, extra = {}) {
  const op = { id: newKey(), kind, label, mesa, steps, next: 0, state: 'pendente', message: '', ...extra };
  queue.push(op);
  save();
  tell({ op });
  run();
  return op;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function runStep(op, step) {
  // A manager's approval for this step: in this variable only, gone when the step ends.
  let approval = null;
  let motivo = '';
  for (;;) {
    try {
      const answer = await request(step.path, { method: step.method ?? 'GET', body: step.body, key: step.key, timeout: step.timeout ?? TIMEOUT_MS, extra: approval ?? undefined });
      return CHECKS[step.check](answer);
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      // Refused for want of a manager: nothing was written (and the server kept no answer under
      // the key), so the same request goes again, under the same key, with the manager's approval.
      if (e.kind === 'gerente' && askManager) {
        op.state = 'aguardando';
        op.message = 'Aguardando a autorização de um gerente.';
        tell({ op });
        const given = await askManager({ op, again: approval !== null, motivo });
        if (!given) return { ok: false, message: 'Sem a autorização de um gerente: nada foi alterado.' };
        motivo = given.motivo ?? '';
        approval = { 'X-Gerente': basic(String(given.codusu).trim(), given.senha) };
        if (motivo.trim()) approval['X-Motivo'] = reasonHeader(motivo);
        op.state = 'pendente';
        tell({ op });
        continue;
      }
      // Too many wrong passwords from this device: nothing was read; the same request goes again after the wait.
      if (e.kind === 'espera') {
        op.state = 'aguardando';
        op.message = e.message;
        tell({ op });
        await sleep(Math.max(1, e.retryAfter || 60) * 1000);
        continue;
      }
      if (e.kind === 'auth' && waitForCredential) {
        op.state = 'aguardando';
        op.message = 'A sessão do aparelho expirou: entre de novo para continuar.';
        tell({ op });
        await waitForCredential();
        continue;
      }
      // Refused for the waiter's token: nothing was written, so it is sent again once a waiter signed in.
      if (e.kind === 'garcom' && waitForWaiter) {
        forgetWaiterToken();
        op.state = 'aguardando';
        op.message = `${e.message} O que estava sendo feito continua em seguida.`;
        tell({ op });
        await waitForWaiter();
        continue;
      }
      if (e.kind === 'rede') {
        op.state = 'verificando';
        op.message = `${e.message} Tentando de novo, sem repetir o pedido…`;
        op.tries = (op.tries ?? 0) + 1;
        save();
        tell({ op });
        await sleep(RETRY_MS);
        continue;
      }
      return { ok: false, message: e.message };
    }
  }
}

export async function run() {
  if (running) return;
  running = true;
  try {
    while (queue.length > 0) {
      const op = queue[0];
      op.state = 'pendente';
      tell({ op });
      let result = { ok: true, message: '' };
      while (op.next < op.steps.length) {
        const step = op.steps[op.next];
        result = await runStep(op, step);
        if (!result.ok) {
          const before = op.next > 0 ? ' O que veio antes foi gravado.' : '';
          result = { ok: false, message: `${step.what ? `${step.what}: ` : ''}${result.message}${before}` };
          break;
        }
        op.next += 1;
        save();
      }
      queue.shift();
      save();
      op.state = result.ok ? 'feito' : 'falhou';
      op.message = result.message;
      op.landedAfterRetry = (op.tries ?? 0) > 0;
      tell({ op, done: true });
    }
  } finally {
    running = false;
  }
}
