// Talking to /api: the device credential, requests with a deadline, errors in
// the waiters' words, and the queue of writes that survives lost answers.
//
// Every request carries the device credential in its own Authorization header
// and no cookie (credentials 'omit'): Chromium holds a request that may carry
// cookies and meets a 401 with a Basic challenge for its own login dialog, even
// when the request named a credential; without cookies it hands the 401 to us.
// The server then starts a session per request, which it lets lapse and bounds.
// The credential lives in this tab's sessionStorage only.

const CREDENTIAL = 'dz.aparelho';
const QUEUE = 'dz.fila';
export const TIMEOUT_MS = 8000;
export const PRINT_TIMEOUT_MS = 20000;
const RETRY_MS = 2500;

export class ApiError extends Error {
  // kind: 'auth' (401), 'rede' (no answer: the write may or may not have landed),
  // 'servidor' (the server answered with an error), 'recusado' (the operation said no).
  constructor(kind, message, status = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

export function hasCredential() {
  return sessionStorage.getItem(CREDENTIAL) !== null;
}

export function setCredential(user, password) {
  const bytes = new TextEncoder().encode(`${user}:${password}`);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  sessionStorage.setItem(CREDENTIAL, `Basic ${btoa(binary)}`);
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

function serverMessage(text) {
  try {
    const o = JSON.parse(text);
    return o && typeof o.message === 'string' && o.message ? o.message : '';
  } catch {
    return '';
  }
}

// One request to /api. Resolves with the parsed JSON answer (null for an empty
// body, which the server gives for an empty list); rejects with ApiError.
export async function request(path, { method = 'GET', body, key, timeout = TIMEOUT_MS } = {}) {
  const headers = { Accept: 'application/json' };
  const credential = sessionStorage.getItem(CREDENTIAL);
  if (credential) headers.Authorization = credential;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (key) headers['Idempotency-Key'] = key;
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
  for (;;) {
    try {
      const answer = await request(step.path, { method: step.method ?? 'GET', body: step.body, key: step.key, timeout: step.timeout ?? TIMEOUT_MS });
      return CHECKS[step.check](answer);
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      if (e.kind === 'auth' && waitForCredential) {
        op.state = 'aguardando';
        op.message = 'A sessão do aparelho expirou: entre de novo para continuar.';
        tell({ op });
        await waitForCredential();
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
