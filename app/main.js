// The waiters' app: sign-in, tables, one table, adding items, kitchen and check.
// Screens follow the hash (#/mesas, #/mesa/12, #/mesa/12/novo), so the phone's
// back gesture works. Every write goes through the outbox in api.js; reads
// that get no answer show the last data kept, with its age. The server's event
// stream (eventos.js) says when a table changed, and the screen on show reads
// it again at once; polling stays for when the stream is down.

import * as api from './api.js';
import { listen } from './eventos.js';
import { fold, money, openedAt, parseQuantity, printed, quantity, round4, staleText } from './format.js';

const SYSTEM = 'dz.sistema';
const WAITER = 'dz.garcom';
// Each screen's own refresh while the event stream is down.
const TABLES_EVERY_MS = 10000;
const TABLE_EVERY_MS = 5000;
// While it is up: what the back office changes in its own tables, which no event announces.
const LIVE_EVERY_MS = 60000;

// ---- DOM helpers ---------------------------------------------------------

function h(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') e.textContent = v;
    else if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'value') e.value = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

const screen = () => document.getElementById('tela');
const layer = () => document.getElementById('camada');

function setScreen(title, ...content) {
  document.title = `${title} · Garçom`;
  const main = screen();
  main.replaceChildren(...content);
  main.focus({ preventScroll: true });
}

// Success in the polite status line, failure in the alert line; each stays until replaced.
function notify(text, ok = true) {
  const good = document.getElementById('mensagem');
  const bad = document.getElementById('aviso');
  (ok ? good : bad).textContent = text;
  (ok ? bad : good).textContent = '';
}

function readJson(key) {
  try {
    return JSON.parse(sessionStorage.getItem(key) ?? 'null');
  } catch {
    return null;
  }
}

// The signed-in waiter: only while the server's token for them is kept.
function waiter() {
  return api.hasWaiterToken() ? readJson(WAITER) : null;
}

// Who added an item, read from its "Garço: <codven>-<nomven>" line (the list
// carries no column of its own for either); null when the line is empty.
function itemWaiter(item) {
  const line = String(item.det02 ?? '').replace(/^Garço: /, '');
  const dash = line.indexOf('-');
  return dash < 0 ? null : { codven: line.slice(0, dash).trim(), nomven: line.slice(dash + 1).trim() };
}

// Whether the signed-in waiter added an item: by seller code, or by name (a
// user without a seller code, an item an older device wrote with the user code).
function byMe(waiter, me) {
  return (Boolean(me?.codven) && waiter.codven === me.codven) || waiter.nomven === me?.nomusu;
}

// A sheet rising from the bottom, as a modal dialog; returns a closer.
function openSheet(title, testid, ...content) {
  closeSheet();
  const heading = h('h2', { id: 'folha-titulo', text: title });
  const sheet = h('div', { class: 'folha', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'folha-titulo', 'data-testid': testid },
    h('div', { class: 'folha-topo' }, heading,
      h('button', { type: 'button', class: 'fechar', 'aria-label': 'Fechar', text: '×', onclick: closeSheet })),
    ...content);
  const veil = h('div', { class: 'veu', onclick: (ev) => { if (ev.target === veil) closeSheet(); } }, sheet);
  layer().replaceChildren(veil);
  const first = sheet.querySelector('input, textarea, .principal') ?? heading;
  first.focus?.();
  return sheet;
}

// What the sheet on show does when it goes, whoever closes it (its own buttons, the veil, a new screen).
let onSheetGone = null;

function closeSheet() {
  layer().replaceChildren();
  const gone = onSheetGone;
  onSheetGone = null;
  gone?.();
}

function sheetOpen() {
  return layer().childElementCount > 0;
}

function confirmSheet(title, text, yesLabel, testid, onYes, danger = false) {
  openSheet(title, testid,
    h('p', { text }),
    h('div', { class: 'acoes' },
      h('button', { type: 'button', class: danger ? 'perigo principal' : 'principal', 'data-testid': 'confirmar', text: yesLabel,
        onclick: () => { closeSheet(); onYes(); } }),
      h('button', { type: 'button', class: 'secundario', text: 'Voltar', onclick: closeSheet })));
}

// ---- Polling -------------------------------------------------------------

let refresher = null;
let refreshEvery = 0;
let hears = null; // (codmesa) => whether a change of that table is on the screen
let timer = 0;
let inflight = null;

function schedule(fn, everyMs, concerns = null) {
  refresher = fn;
  refreshEvery = everyMs;
  hears = concerns;
  clearTimeout(timer);
  if (fn) tick();
}

// The wait to the next refresh: the screen's own while the stream is down.
function nextRefreshMs() {
  return stream.state === 'ao-vivo' ? LIVE_EVERY_MS : refreshEvery;
}

// The stream came up or went down: the next refresh is counted again from now.
function rescheduleRefresh() {
  if (!refresher || inflight) return;
  clearTimeout(timer);
  timer = setTimeout(tick, nextRefreshMs());
}

// Runs the screen's refresh now and then every refreshEvery ms while the page
// is visible; never two at once (a new screen's first load waits for the old
// screen's refresh in flight, then runs at once).
async function tick() {
  clearTimeout(timer);
  if (!refresher || document.visibilityState !== 'visible') return;
  const fn = refresher;
  if (inflight) await inflight;
  if (refresher !== fn || inflight) return;
  // A fault in the screen's own code is logged, and the polling goes on.
  inflight = fn().catch((e) => console.error(e)).finally(() => { inflight = null; });
  await inflight;
  if (refresher === fn) {
    clearTimeout(timer);
    timer = setTimeout(tick, nextRefreshMs());
  }
}

// ---- The event stream ------------------------------------------------------
//
// Open while a waiter is signed in and the page is visible. A hidden page
// closes it: the phone in a pocket would hold a connection (and the radio)
// for events nobody sees, and the browser freezes a hidden tab's timers and
// may cut its connections anyway. Shown again, the page reads its screen at
// once and opens the stream with the last id, so the server sends what came
// meanwhile. Each time the stream opens the screen is read once more: what
// changed between its last read and the stream's start comes on no stream.

const stream = listen({
  headers: api.streamHeaders,
  onEvent: heard,
  onState: (state) => {
    const down = document.getElementById('ao-vivo');
    down.hidden = state !== 'caiu';
    document.body.dataset.aoVivo = state;
    if (state === 'ao-vivo') tick();
    else rescheduleRefresh();
  },
  onRefused: () => askCredentialAgain().then(openStream),
});

function heard(kind, data) {
  if (kind === 'mesa') {
    const mesa = Number(data?.codmesa);
    // The event does not say which item changed: an add-on or preference
    // changes neither price nor note, so none of the table's kept ones stands.
    tableCache.get(mesa)?.extras.clear();
    if (hears?.(mesa)) tick();
  } else if (kind === 'recarregar' || (kind === 'aberto' && data?.recarregar)) {
    tableCache.clear();
    tick();
  }
}

function openStream() {
  if (api.hasCredential() && waiter() && document.visibilityState === 'visible') stream.open();
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') {
    openStream();
    tick();
  } else {
    stream.close();
  }
});

// A read for a screen: its failure is shown (and cleared by the next read that
// works, which leaves a write's failure alone), a 401 asks for the credential again.
let readFailureShown = '';

async function read(fn) {
  try {
    const v = await fn();
    const bad = document.getElementById('aviso');
    if (readFailureShown && bad.textContent === readFailureShown) bad.textContent = '';
    readFailureShown = '';
    return v;
  } catch (e) {
    if (!(e instanceof api.ApiError)) throw e;
    if (e.kind === 'auth') {
      askCredentialAgain();
    } else {
      readFailureShown = `${e.message} Os dados na tela podem estar desatualizados.`;
      notify(readFailureShown, false);
    }
    return undefined;
  }
}

// The line over a screen whose data is kept from before the network went
// ({ at, old } from api.listKept); empty while the data is fresh.
function staleLine() {
  return h('p', { class: 'defasado', role: 'status', 'data-testid': 'dados-antigos' });
}

function showAge(line, got) {
  line.textContent = got.old ? staleText(got.at) : '';
}

// ---- Device credential ---------------------------------------------------

let credentialWaiters = [];

function credentialForm(onDone, again) {
  const user = h('input', { id: 'dev-usuario', name: 'usuario', autocomplete: 'username', autocapitalize: 'none', required: true });
  const pass = h('input', { id: 'dev-senha', name: 'senha', type: 'password', autocomplete: 'current-password', required: true });
  const error = h('p', { class: 'erro', role: 'alert', 'data-testid': 'erro-aparelho' });
  const button = h('button', { type: 'submit', class: 'principal', 'data-testid': 'salvar-aparelho', text: 'Salvar e testar' });
  const form = h('form', { class: 'formulario', novalidate: true },
    h('p', { class: 'explica', text: again
      ? 'O servidor pediu de novo o usuário e a senha do aparelho. O que estava sendo feito continua em seguida.'
      : 'O usuário e a senha do servidor, uma vez por aba do navegador.' }),
    h('label', { for: 'dev-usuario', text: 'Usuário' }), user,
    h('label', { for: 'dev-senha', text: 'Senha' }), pass,
    button, error);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!user.value || !pass.value) {
      error.textContent = 'Preencha o usuário e a senha do aparelho.';
      return;
    }
    button.disabled = true;
    error.textContent = 'Testando…';
    api.setCredential(user.value, pass.value);
    pass.value = '';
    try {
      const sistema = await api.request('/parametro/sistema');
      sessionStorage.setItem(SYSTEM, JSON.stringify({ empresa: sistema?.xnomempresa ?? '', mesas: sistema?.xqtdmesasrest ?? 0 }));
      error.textContent = '';
      onDone();
    } catch (e) {
      api.forgetCredential();
      error.textContent = e.kind === 'auth' ? 'Usuário ou senha do aparelho incorretos.'
        : e.kind === 'rede' ? 'Servidor inacessível. Confira a rede e tente de novo.' : e.message;
      button.disabled = false;
      pass.focus();
    }
  });
  return form;
}

function showDeviceSetup() {
  schedule(null);
  stream.close();
  setScreen('Aparelho',
    h('section', { class: 'entrada', 'data-testid': 'tela-aparelho' },
      h('h1', { text: 'Configurar aparelho' }),
      credentialForm(() => route(), false)));
}

// A 401 on the way: the credential is asked for again over the current screen,
// and whatever waits for it (the queue, the screen's reads) goes on afterwards.
function askCredentialAgain() {
  api.forgetCredential();
  if (document.querySelector('[data-testid="folha-aparelho"]')) return new Promise((r) => credentialWaiters.push(r));
  const promise = new Promise((r) => credentialWaiters.push(r));
  openSheet('Entrar de novo no servidor', 'folha-aparelho', credentialForm(() => {
    closeSheet();
    const waiting = credentialWaiters;
    credentialWaiters = [];
    for (const r of waiting) r();
    tick();
  }, true));
  return promise;
}
api.onCredentialNeeded(askCredentialAgain);

// ---- A manager's approval --------------------------------------------------
//
// The server refused a costly write for want of a manager and wrote nothing:
// a manager types their code and password on the waiter's phone, with the
// reason (required to cancel), and the queue sends the same write again. The
// dialog stays while the server checks, says so when it refuses again, and
// goes when the write ends. The password is read once from its field, which is
// emptied at once; "Cancelar" gives up and the item stays as it was.

let managerDialog = null; // { sheet, error, pass, button, resolve, opId }

function askManager({ op, again, motivo }) {
  return new Promise((resolve) => {
    const refused = 'O servidor não aceitou esse gerente: código ou senha incorretos, ou o usuário não é gerente. Nada foi alterado.';
    if (again && managerDialog?.sheet.isConnected && managerDialog.opId === op.id) {
      managerDialog.resolve = resolve;
      managerDialog.error.textContent = refused;
      managerDialog.button.disabled = false;
      managerDialog.pass.focus();
      return;
    }
    const needsReason = op.kind === 'cancelar';
    const code = h('input', { id: 'gerente-codigo', inputmode: 'numeric', autocomplete: 'off', required: true, 'data-testid': 'gerente-codigo' });
    const pass = h('input', { id: 'gerente-senha', type: 'password', autocomplete: 'off', required: true, 'data-testid': 'gerente-senha' });
    const reason = h('textarea', { id: 'gerente-motivo', rows: '2', maxlength: '200', required: needsReason, 'data-testid': 'gerente-motivo' });
    reason.value = motivo ?? '';
    const error = h('p', { class: 'erro', role: 'alert', 'data-testid': 'erro-gerente' });
    const button = h('button', { type: 'submit', class: 'principal', 'data-testid': 'autorizar', text: 'Autorizar' });
    const form = h('form', { class: 'formulario', novalidate: true },
      h('p', { class: 'aviso-gerente' }, h('span', { 'aria-hidden': 'true', text: '⚠ ' }), 'Este item já foi para a cozinha. Um gerente precisa autorizar.'),
      h('p', { class: 'meta', text: op.label }),
      h('label', { for: 'gerente-codigo', text: 'Código do gerente' }), code,
      h('label', { for: 'gerente-senha', text: 'Senha do gerente' }), pass,
      h('label', { for: 'gerente-motivo', text: needsReason ? 'Motivo (obrigatório)' : 'Motivo' }), reason,
      error,
      h('div', { class: 'acoes' }, button,
        h('button', { type: 'button', class: 'secundario', 'data-testid': 'cancelar-gerente', text: 'Cancelar', onclick: closeSheet })));
    const sheet = openSheet('Autorização do gerente', 'folha-gerente', form);
    managerDialog = { sheet, error, pass, button, resolve, opId: op.id };
    if (again) error.textContent = refused;
    // Closed before an answer came (Cancelar, ×, the veil, another screen): the waiter gave up.
    onSheetGone = () => {
      const pending = managerDialog?.resolve;
      managerDialog = null;
      pending?.(null);
    };
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (!/^\d+$/.test(code.value.trim()) || !pass.value) {
        error.textContent = 'Digite o código e a senha do gerente.';
        return;
      }
      if (needsReason && !reason.value.trim()) {
        error.textContent = 'Diga o motivo do cancelamento.';
        reason.focus();
        return;
      }
      const given = { codusu: code.value.trim(), senha: pass.value, motivo: reason.value.trim() };
      pass.value = '';
      button.disabled = true;
      error.textContent = 'Conferindo com o servidor…';
      const answer = managerDialog.resolve;
      managerDialog.resolve = null;
      answer(given);
    });
    code.focus();
  });
}
api.onManagerNeeded(askManager);

// The write the manager was asked for ended: the dialog goes, without giving up anything.
// Another table's write ending leaves it alone.
function managerDone(op) {
  if (!managerDialog || managerDialog.opId !== op.id) return;
  managerDialog = null;
  onSheetGone = null;
  closeSheet();
}

// ---- Waiter sign-in ------------------------------------------------------
//
// The list offers the users whose record allows the mobile app (acessomobile
// "S"); the server checks the password and answers one text for every
// refusal, and a token the app sends with every request.

function mayUseApp(user) {
  return String(user.acessomobile ?? '').trim().toUpperCase() === 'S';
}

// What waits for a waiter to sign in again (the queue, after a refused token).
let waiterWaiters = [];

function waiterSignedIn() {
  const waiting = waiterWaiters;
  waiterWaiters = [];
  for (const r of waiting) r();
}

// The server no longer takes this waiter's token: the sign-in screen, and
// whatever waits goes on once a waiter signed in.
function askWaiterAgain() {
  const promise = new Promise((r) => waiterWaiters.push(r));
  if (readJson(WAITER)) {
    sessionStorage.removeItem(WAITER);
    api.forgetWaiterToken();
    route();
    notify('A entrada do garçom expirou ou foi encerrada: entre de novo para continuar.', false);
  }
  return promise;
}
api.onWaiterNeeded(askWaiterAgain);

async function showWaiterSignIn() {
  schedule(null);
  stream.close();
  const sistema = readJson(SYSTEM) ?? {};
  const listBox = h('div', { class: 'lista', role: 'list', 'aria-label': 'Garçons' });
  const filter = h('input', { id: 'busca-garcom', type: 'search', autocomplete: 'off' });
  const filterRow = h('div', { class: 'campo oculto' }, h('label', { for: 'busca-garcom', text: 'Buscar garçom' }), filter);
  const passBox = h('div');
  setScreen('Entrar',
    h('section', { class: 'entrada', 'data-testid': 'tela-garcom' },
      h('p', { class: 'empresa', text: sistema.empresa ?? '' }),
      h('h1', { text: 'Quem está atendendo?' }),
      filterRow, listBox, passBox,
      h('button', { type: 'button', class: 'link', text: 'Trocar aparelho', onclick: () => { api.signOut(); api.forgetCredential(); route(); } })));
  listBox.textContent = 'Carregando…';
  const users = await read(() => api.list('/usuarios'));
  if (users === undefined) {
    listBox.replaceChildren(h('button', { type: 'button', class: 'secundario', text: 'Tentar de novo', onclick: showWaiterSignIn }));
    return;
  }
  const allowed = users.filter(mayUseApp).map((u) => ({ codusu: u.codusu, nomusu: String(u.nomusu ?? '') }))
    .sort((a, b) => a.nomusu.localeCompare(b.nomusu, 'pt-BR'));
  const draw = () => {
    const q = fold(filter.value);
    listBox.replaceChildren(...allowed.filter((u) => fold(u.nomusu).includes(q)).map((u) =>
      h('div', { role: 'listitem' }, h('button', { type: 'button', class: 'linha', 'data-testid': `garcom-${u.codusu}`,
        text: u.nomusu, onclick: () => askPassword(u, passBox) }))));
    if (allowed.length === 0) listBox.textContent = 'Nenhum usuário com acesso ao aplicativo.';
  };
  if (allowed.length > 12) filterRow.classList.remove('oculto');
  filter.addEventListener('input', draw);
  draw();
}

function askPassword(user, box) {
  const pass = h('input', { id: 'senha-garcom', type: 'password', autocomplete: 'current-password' });
  const error = h('p', { class: 'erro', role: 'alert', 'data-testid': 'erro-garcom' });
  const button = h('button', { type: 'submit', class: 'principal', 'data-testid': 'entrar', text: 'Entrar' });
  const form = h('form', { class: 'formulario', novalidate: true },
    h('label', { for: 'senha-garcom', text: `Senha de ${user.nomusu}` }), pass, button, error);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    button.disabled = true;
    error.textContent = 'Conferindo…';
    const typed = pass.value;
    pass.value = '';
    try {
      // The server checks the password and says who signed in.
      const signed = await api.signIn(user.codusu, typed);
      sessionStorage.setItem(WAITER, JSON.stringify({ codusu: signed.codusu, nomusu: signed.nomusu, codven: signed.codven }));
      if (!location.hash.startsWith('#/mesa')) location.hash = '#/mesas';
      route();
      waiterSignedIn();
    } catch (e) {
      if (!(e instanceof api.ApiError)) throw e;
      if (e.kind === 'auth') askCredentialAgain().then(() => { button.disabled = false; });
      error.textContent = e.message;
      button.disabled = false;
      pass.focus();
    }
  });
  box.replaceChildren(form);
  pass.focus();
}

function topBar(title, back) {
  const w = waiter();
  return h('header', { class: 'barra' },
    back ? h('a', { class: 'voltar', href: back.href, 'aria-label': back.label, text: '‹' }) : null,
    h('h1', { text: title }),
    h('button', { type: 'button', class: 'garcom', 'data-testid': 'trocar-garcom', 'aria-label': `Trocar garçom (agora ${w?.nomusu ?? ''})`,
      text: `Trocar: ${w?.nomusu ?? ''}`, onclick: () => { api.signOut(); sessionStorage.removeItem(WAITER); route(); } }));
}

// ---- Tables --------------------------------------------------------------

function tableState(row, me) {
  if (row.sitmesa === 'O') return String(row.codven) === String(me.codusu) ? { label: 'Minha', cls: 'minha' } : { label: 'Ocupada', cls: 'ocupada' };
  return { label: row.sitmesa ? `Situação ${row.sitmesa}` : 'Sem situação', cls: 'outra' };
}

async function showTables() {
  const me = waiter();
  const grid = h('ul', { class: 'mesas', 'aria-label': 'Mesas abertas', 'data-testid': 'lista-mesas' });
  const stale = staleLine();
  setScreen('Mesas',
    topBar('Mesas'),
    h('section', { 'data-testid': 'tela-mesas' }, stale, grid),
    h('div', { class: 'rodape' },
      h('button', { type: 'button', class: 'principal', 'data-testid': 'ir-para-mesa', text: 'Ir para mesa', onclick: showKeypad })));
  grid.textContent = 'Carregando…';
  schedule(async () => {
    const got = await read(() => api.listKept('/pedido/pedidos'));
    if (got === undefined) return;
    showAge(stale, got);
    const rows = got.value.slice();
    rows.sort((a, b) => a.codmesa - b.codmesa || a.id - b.id);
    grid.replaceChildren(...rows.map((row) => {
      const s = tableState(row, me);
      return h('li', {},
        h('a', { class: `mesa ${s.cls}`, href: `#/mesa/${row.codmesa}`, 'data-testid': `mesa-${row.codmesa}`,
          'aria-label': `Mesa ${row.codmesa}, ${s.label}, ${row.nomven || 'sem garçom'}, ${money(row.vrtotal)}, aberta ${openedAt(row.databe, row.horabe)}` },
          h('span', { class: 'numero', text: row.codmesa }),
          h('span', { class: 'estado', text: s.label }),
          h('span', { class: 'quem', text: row.nomven || '—' }),
          h('span', { class: 'total', text: money(row.vrtotal) }),
          h('span', { class: 'hora', text: `aberta ${openedAt(row.databe, row.horabe)}` })));
    }));
    if (rows.length === 0) grid.replaceChildren(h('li', { class: 'vazio', text: 'Nenhuma mesa aberta. Use “Ir para mesa” para abrir uma.' }));
  }, TABLES_EVERY_MS, () => true);
}

function showKeypad() {
  const display = h('input', { id: 'numero-mesa', inputmode: 'numeric', pattern: '[0-9]*', maxlength: '6', autocomplete: 'off', 'data-testid': 'numero-mesa' });
  const error = h('p', { class: 'erro', role: 'alert' });
  const press = (d) => () => { if (display.value.length < 6) display.value += d; error.textContent = ''; };
  const go = h('button', { type: 'button', class: 'principal tecla-ir', 'data-testid': 'tecla-ir', text: 'Ir',
    onclick: async () => {
      const n = Number(display.value);
      if (!Number.isInteger(n) || n < 1) {
        error.textContent = 'Digite o número da mesa.';
        return;
      }
      go.disabled = true;
      error.textContent = 'Consultando a mesa…';
      try {
        const situation = await api.request(`/pedido/situacaomesa/${n}`);
        if (situation && typeof situation === 'object') {
          closeSheet();
          location.hash = `#/mesa/${n}`;
          return;
        }
        confirmOpen(n);
      } catch (e) {
        if (e.kind === 'auth') askCredentialAgain();
        error.textContent = e.message;
        go.disabled = false;
      }
    } });
  const keys = ['1', '2', '3', '4', '5', '6', '7', '8', '9'].map((d) =>
    h('button', { type: 'button', class: 'tecla', 'data-testid': `tecla-${d}`, text: d, onclick: press(d) }));
  const sheet = openSheet('Ir para mesa', 'teclado',
    h('label', { for: 'numero-mesa', text: 'Número da mesa' }), display,
    h('div', { class: 'teclado' }, ...keys,
      h('button', { type: 'button', class: 'tecla', 'aria-label': 'Apagar', text: '⌫', onclick: () => { display.value = display.value.slice(0, -1); } }),
      h('button', { type: 'button', class: 'tecla', 'data-testid': 'tecla-0', text: '0', onclick: press('0') }),
      go),
    error);
  display.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') go.click(); });
  sheet.querySelector('#numero-mesa').focus();
}

function confirmOpen(n) {
  const me = waiter();
  confirmSheet(`Mesa ${n} está livre`, `Abrir a mesa ${n} para ${me.nomusu}? A abertura não pode ser desfeita pelo aplicativo.`,
    `Abrir mesa ${n}`, 'confirmar-abrir', () => {
      api.enqueue('abrir', `Abrir mesa ${n}`, n, [
        { path: `/pedido/abrirmesa/${n}/${api.seg(me.codusu)}/${api.seg(me.nomusu)}`, key: api.newKey(), check: 'sucesso' },
      ]);
    });
}

// ---- One table -----------------------------------------------------------

const tableCache = new Map(); // mesa -> { items, extras: Map(id -> {adicionais, preferencias, valtot}) }

// A table's items with their add-ons and preferences, and its row of the
// tables list; at and old as api.listKept says them, for the oldest read.
async function loadTable(mesa) {
  const reads = await Promise.all([api.listKept(`/pedido/itensmesa/${mesa}`), api.listKept('/pedido/pedidos')]);
  const [items, rows] = reads.map((r) => r.value);
  const cached = tableCache.get(mesa) ?? { extras: new Map() };
  const extras = new Map();
  await Promise.all(items.map(async (item) => {
    const old = cached.extras.get(item.id);
    if (old && old.valtot === item.valtot && old.obs === item.obs) {
      extras.set(item.id, old);
      return;
    }
    const [adicionais, preferencias] = await Promise.all([
      api.listKept(`/pedido/adicionaisitemmesa/${mesa}/${item.id}`),
      api.listKept(`/pedido/preferenciasitemmesa/${mesa}/${item.id}`),
    ]);
    reads.push(adicionais, preferencias);
    extras.set(item.id, { adicionais: adicionais.value, preferencias: preferencias.value, valtot: item.valtot, obs: item.obs });
  }));
  const row = rows.filter((r) => r.codmesa === mesa).pop() ?? null;
  const data = { items, extras, row, at: Math.min(...reads.map((r) => r.at)), old: reads.some((r) => r.old) };
  tableCache.set(mesa, data);
  return data;
}

function forgetExtras(mesa, id) {
  tableCache.get(mesa)?.extras.delete(id);
}

async function showTable(mesa) {
  const me = waiter();
  const info = h('p', { class: 'meta', 'data-testid': 'mesa-info' });
  const total = h('p', { class: 'total-mesa', 'data-testid': 'total-mesa' });
  const listBox = h('ul', { class: 'itens', 'aria-label': 'Itens da mesa', 'data-testid': 'lista-itens' });
  const stale = staleLine();
  const waiting = h('ul', { class: 'pendentes', 'aria-label': 'Aguardando o servidor', 'data-testid': 'pendentes-mesa' });
  const sendButton = h('button', { type: 'button', class: 'principal', 'data-testid': 'enviar-cozinha', text: 'Enviar p/ cozinha',
    onclick: () => {
      sendButton.disabled = true;
      api.enqueue('cozinha', `Enviar mesa ${mesa} para a cozinha`, mesa,
        [{ path: `/pedido/imprimirpedidocozinha/${mesa}`, key: api.newKey(), check: 'cozinha', timeout: api.PRINT_TIMEOUT_MS }]);
    } });
  const checkButton = h('button', { type: 'button', class: 'secundario', 'data-testid': 'imprimir-conferencia', text: 'Imprimir conferência',
    onclick: () => {
      checkButton.disabled = true;
      api.enqueue('conferencia', `Conferência da mesa ${mesa}`, mesa,
        [{ path: `/pedido/imprimirconferenciamesa/${mesa}`, key: api.newKey(), check: 'conferencia', timeout: api.PRINT_TIMEOUT_MS }]);
    } });
  setScreen(`Mesa ${mesa}`,
    topBar(`Mesa ${mesa}`, { href: '#/mesas', label: 'Voltar para as mesas' }),
    h('section', { 'data-testid': 'tela-mesa', 'data-mesa': mesa }, stale, info, total, waiting, listBox),
    h('div', { class: 'rodape tres' },
      h('a', { class: 'botao principal', href: `#/mesa/${mesa}/novo`, 'data-testid': 'adicionar', text: '+ Adicionar' }),
      sendButton, checkButton));
  listBox.textContent = 'Carregando…';
  // What this table has in the outbox, each with its state, above what the server holds.
  const showWaiting = () => waiting.replaceChildren(...api.pending().filter((op) => op.mesa === mesa).map((op) => {
    const s = opState(op);
    return h('li', { class: `pendente ${s.cls}`, 'data-testid': `pendente-${op.id}`, 'data-estado': op.state },
      h('span', { class: 'nome', text: op.label }), h('span', { class: 'estado-op', text: `${s.icon} ${s.text}` }));
  }));
  screenHook = showWaiting;
  showWaiting();
  schedule(async () => {
    const data = await read(() => loadTable(mesa));
    if (data === undefined) return;
    showAge(stale, data);
    const busy = api.pending().some((op) => op.mesa === mesa);
    const unprinted = data.items.filter((i) => !printed(i)).length;
    sendButton.textContent = unprinted ? `Enviar p/ cozinha (${unprinted})` : 'Enviar p/ cozinha';
    sendButton.disabled = busy;
    checkButton.disabled = busy;
    if (data.row) {
      info.textContent = `${data.row.nomven || 'sem garçom'} · aberta ${openedAt(data.row.databe, data.row.horabe)}`;
      total.textContent = money(data.row.vrtotal);
    } else {
      info.textContent = 'Mesa não aberta no caixa';
      total.textContent = money(data.items.reduce((s, i) => s + Number(i.valtot || 0), 0));
    }
    total.setAttribute('aria-label', `Total da mesa ${total.textContent}`);
    listBox.replaceChildren(...data.items.map((item) => itemRow(mesa, item, data.extras.get(item.id), me)));
    if (data.items.length === 0) listBox.replaceChildren(h('li', { class: 'vazio', text: 'Nenhum item nesta mesa.' }));
  }, TABLE_EVERY_MS, (n) => n === mesa);
}

function itemRow(mesa, item, extra, me) {
  const done = printed(item);
  const adicionais = extra?.adicionais ?? [];
  const preferencias = extra?.preferencias ?? [];
  const who = itemWaiter(item);
  return h('li', { class: `item ${done ? 'impresso' : 'novo'}`, 'data-testid': `item-${item.id}` },
    h('button', { type: 'button', class: 'item-topo', 'aria-label': `${quantity(item.qtdpro)} ${item.nompro}: alterar`, onclick: () => showItemSheet(mesa, item, adicionais) },
      h('span', { class: 'nome' }, h('span', { class: 'qtd', text: `${quantity(item.qtdpro)}×` }), ` ${item.nompro || 'Produto sem nome'}`),
      h('span', { class: `selo ${done ? 'ok' : 'novo'}`, text: done ? '✓ Impresso' : 'NOVO' }),
      h('span', { class: 'precos' },
        h('span', { text: `${money(item.valbai)} un.` }),
        h('strong', { class: 'valor', text: money(item.valtot) })),
      item.obs ? h('span', { class: 'obs', text: `Obs.: ${item.obs}` }) : null,
      who?.nomven && !byMe(who, me) ? h('span', { class: 'obs', text: `Garçom: ${who.nomven}` }) : null),
    adicionais.length || preferencias.length ? h('ul', { class: 'extras' },
      ...adicionais.map((a) => h('li', {},
        h('span', { text: `+ ${a.nompro} ${money(a.valor)}` }),
        h('button', { type: 'button', class: 'remover', 'aria-label': `Remover adicional ${a.nompro}`, 'data-testid': `remover-adicional-${a.id}`, text: '×',
          onclick: () => confirmSheet('Remover adicional', `Remover ${a.nompro} (${money(a.valor)}) de ${item.nompro}?`, 'Remover', 'confirmar-remover', () => {
            forgetExtras(mesa, item.id);
            api.enqueue('editar', `Remover ${a.nompro}`, mesa, [{ path: `/pedido/excluiradicionalitemmesa/${item.id}/${a.id}/${a.valor}/${mesa}`, key: api.newKey(), check: 'sucesso' }]);
          }) }))),
      ...preferencias.map((p) => h('li', {},
        h('span', { text: `• ${p.descricao}` }),
        h('button', { type: 'button', class: 'remover', 'aria-label': `Remover preferência ${p.descricao}`, 'data-testid': `remover-preferencia-${p.id}`, text: '×',
          onclick: () => confirmSheet('Remover preferência', `Remover ${p.descricao} de ${item.nompro}?`, 'Remover', 'confirmar-remover', () => {
            forgetExtras(mesa, item.id);
            api.enqueue('editar', `Remover ${p.descricao}`, mesa, [{ path: `/pedido/excluirpreferenciaitemmesa/${item.id}/${p.idpreferenciaitem}`, key: api.newKey(), check: 'sucesso' }]);
          }) })))) : null);
}

function quantityField(id, initial) {
  const input = h('input', { id, inputmode: 'decimal', autocomplete: 'off', value: quantity(initial), 'data-testid': 'quantidade' });
  const step = (d) => () => {
    const q = parseQuantity(input.value);
    const next = Math.max(1, Math.round((Number.isNaN(q) ? 1 : q) + d));
    input.value = quantity(next);
    input.dispatchEvent(new Event('input'));
  };
  const box = h('div', { class: 'stepper' },
    h('button', { type: 'button', class: 'tecla', 'aria-label': 'Diminuir quantidade', text: '−', onclick: step(-1) }),
    input,
    h('button', { type: 'button', class: 'tecla', 'aria-label': 'Aumentar quantidade', 'data-testid': 'mais', text: '+', onclick: step(1) }));
  return { box, input };
}

function showItemSheet(mesa, item, adicionais) {
  const q = quantityField('item-qtd', item.qtdpro);
  const note = h('textarea', { id: 'item-obs', rows: '2', maxlength: '200', 'data-testid': 'observacao' });
  note.value = item.obs ?? '';
  const error = h('p', { class: 'erro', role: 'alert' });
  const done = printed(item);
  openSheet(`${item.nompro}`, 'folha-item',
    h('label', { for: 'item-qtd', text: 'Quantidade' }), q.box,
    h('label', { for: 'item-obs', text: 'Observação' }), note,
    done ? h('p', { class: 'explica', text: 'Este item já foi impresso na cozinha: avise a cozinha de qualquer mudança.' }) : null,
    h('button', { type: 'button', class: 'principal', 'data-testid': 'salvar-item', text: 'Salvar alterações', onclick: () => {
      const qty = parseQuantity(q.input.value);
      if (Number.isNaN(qty) || qty <= 0) {
        error.textContent = 'Quantidade inválida: use números como 2 ou 0,5.';
        return;
      }
      const extrasTotal = adicionais.reduce((s, a) => s + Number(a.valor || 0), 0);
      const valtot = round4(qty * (Number(item.valbai) - extrasTotal) + extrasTotal);
      closeSheet();
      forgetExtras(mesa, item.id);
      api.enqueue('editar', `Alterar ${item.nompro}`, mesa, [{ path: '/pedido/editaritem', method: 'POST', key: api.newKey(), check: 'sucesso',
        body: { idlan: item.id, codmesa: mesa, qtdpro: qty, valtot, obs: note.value.trim() } }]);
    } }),
    error,
    h('div', { class: 'acoes' },
      done ? h('button', { type: 'button', class: 'secundario', 'data-testid': 'reimprimir', text: 'Reimprimir na cozinha', onclick: () => {
        closeSheet();
        api.enqueue('reimprimir', `Reimprimir ${item.nompro}`, mesa,
          [{ path: `/pedido/imprimiritemcozinha/${mesa}/${item.id}`, key: api.newKey(), check: 'reimpressao', timeout: api.PRINT_TIMEOUT_MS }]);
      } }) : null,
      h('button', { type: 'button', class: 'perigo', 'data-testid': 'cancelar-item', text: 'Cancelar item', onclick: () => {
        confirmSheet('Cancelar item', `Cancelar ${quantity(item.qtdpro)}× ${item.nompro}?${done ? ' Avise a cozinha: o item já foi impresso.' : ''}`,
          'Cancelar item', 'confirmar-cancelar', () => {
            const steps = [{ path: `/pedido/excluiritem/${mesa}/${item.id}`, key: api.newKey(), check: 'sucesso' }];
            // The kitchen ticket takes every unprinted row, cancelled ones too: a line the kitchen
            // never saw is marked printed once cancelled, so it is not cooked after all.
            if (!done) steps.push({ path: `/pedido/marcaritemmesacomoimpresso/${item.id}`, key: api.newKey(), check: 'sucesso', what: 'retirar da cozinha' });
            api.enqueue('cancelar', `Cancelar ${item.nompro}`, mesa, steps);
          }, true);
      } })));
}

// ---- Adding items --------------------------------------------------------
//
// The sellable groups and the whole active catalogue are read once and
// searched here (bench/app_search measures this against the filter route).

let catalogue = null; // { groups, products }
let chosenGroup = null;

async function loadCatalogue() {
  if (catalogue) return catalogue;
  const [groups, products] = (await Promise.all([api.listKept('/produtos/grupos'), api.listKept('/produtos/produtos/')])).map((r) => r.value);
  const sellable = new Set(groups.map((g) => g.codgru));
  const list = products.filter((p) => sellable.has(p.codgru)).map((p) => ({ ...p, folded: fold(p.nompro) }));
  list.sort((a, b) => a.nompro.localeCompare(b.nompro, 'pt-BR'));
  catalogue = { groups, products: list };
  return catalogue;
}

async function showAdd(mesa) {
  schedule(null);
  const cameFromTable = previousHash === `#/mesa/${mesa}`;
  const search = h('input', { id: 'busca-produto', type: 'search', autocomplete: 'off', 'data-testid': 'busca-produto' });
  const results = h('div', { 'data-testid': 'produtos' });
  const queued = h('p', { class: 'meta', 'data-testid': 'fila-mesa' });
  setScreen(`Adicionar · Mesa ${mesa}`,
    topBar(`Mesa ${mesa} · Adicionar`, { href: `#/mesa/${mesa}`, label: `Voltar para a mesa ${mesa}` }),
    h('section', { 'data-testid': 'tela-adicionar' },
      h('label', { for: 'busca-produto', text: 'Buscar produto' }), search, queued, results),
    h('div', { class: 'rodape' }, h('button', { type: 'button', class: 'principal', 'data-testid': 'concluir', text: 'Concluir',
      // Back to the table as the back gesture would, so the table's own back leads to the tables.
      onclick: () => (cameFromTable ? history.back() : location.replace(`#/mesa/${mesa}`)) })));
  results.textContent = 'Carregando o cardápio…';
  const cat = await read(loadCatalogue);
  if (cat === undefined) {
    results.replaceChildren(h('button', { type: 'button', class: 'secundario', text: 'Tentar de novo', onclick: () => showAdd(mesa) }));
    return;
  }
  const productRow = (p) => h('li', {}, h('button', { type: 'button', class: 'linha produto', 'data-testid': `produto-${p.codgru}-${p.codpro}`,
    onclick: () => showProductSheet(mesa, p) }, h('span', { text: p.nompro }), h('span', { class: 'valor', text: money(p.preven) })));
  const draw = () => {
    const q = fold(search.value.trim());
    if (q) {
      const found = cat.products.filter((p) => p.folded.includes(q)).slice(0, 60);
      results.replaceChildren(found.length ? h('ul', { class: 'lista', 'aria-label': 'Produtos encontrados' }, ...found.map(productRow))
        : h('p', { class: 'vazio', text: 'Nenhum produto com esse nome.' }));
    } else if (chosenGroup) {
      const g = cat.groups.find((x) => x.codgru === chosenGroup);
      results.replaceChildren(
        h('button', { type: 'button', class: 'link', 'data-testid': 'voltar-grupos', text: '‹ Grupos', onclick: () => { chosenGroup = null; draw(); } }),
        h('h2', { text: g?.nomgru ?? chosenGroup }),
        h('ul', { class: 'lista', 'aria-label': `Produtos de ${g?.nomgru ?? ''}` }, ...cat.products.filter((p) => p.codgru === chosenGroup).map(productRow)));
    } else {
      results.replaceChildren(h('ul', { class: 'grupos', 'aria-label': 'Grupos' }, ...cat.groups.map((g) => h('li', {},
        h('button', { type: 'button', class: 'grupo', 'data-testid': `grupo-${g.codgru}`, text: g.nomgru, onclick: () => { chosenGroup = g.codgru; draw(); } })))));
    }
  };
  const showQueued = () => {
    const items = api.pending().filter((op) => op.mesa === mesa && op.kind === 'item');
    const offline = items.some((op) => opState(op).cls === 'rede');
    queued.textContent = items.length ? `Aguardando o servidor: ${items.length} na fila${offline ? ' (aguardando rede)' : ''}` : '';
  };
  screenHook = showQueued;
  search.addEventListener('input', draw);
  draw();
  showQueued();
}

async function showProductSheet(mesa, p) {
  const q = quantityField('produto-qtd', 1);
  const note = h('textarea', { id: 'produto-obs', rows: '2', maxlength: '200', 'data-testid': 'observacao' });
  const addonsBox = h('fieldset', { class: 'opcoes' }, h('legend', { text: 'Adicionais' }), h('p', { class: 'meta', text: 'Carregando…' }));
  const prefsBox = h('fieldset', { class: 'opcoes' }, h('legend', { text: 'Preferências' }), h('p', { class: 'meta', text: 'Carregando…' }));
  const error = h('p', { class: 'erro', role: 'alert' });
  const add = h('button', { type: 'button', class: 'principal', 'data-testid': 'confirmar-adicionar', text: 'Adicionar' });
  let addons = [];
  let prefs = [];
  const estimate = () => {
    const qty = parseQuantity(q.input.value);
    const extras = addons.filter((a) => a.box.checked).reduce((s, a) => s + Number(a.valor || 0), 0);
    add.textContent = Number.isNaN(qty) ? 'Adicionar' : `Adicionar · ${money(qty * Number(p.preven) + extras)} (estimado)`;
  };
  q.input.addEventListener('input', estimate);
  openSheet(p.nompro, 'folha-produto',
    h('p', { class: 'meta', text: `${money(p.preven)} ${p.unipro ? `/ ${p.unipro}` : ''}` }),
    h('label', { for: 'produto-qtd', text: 'Quantidade' }), q.box,
    h('label', { for: 'produto-obs', text: 'Observação' }), note,
    addonsBox, prefsBox, add, error);
  estimate();
  const choice = (kind, id, text) => {
    const box = h('input', { type: 'checkbox', id: `${kind}-${id}`, 'data-testid': `${kind}-${id}`, onchange: estimate });
    return { box, row: h('label', { class: 'opcao', for: `${kind}-${id}` }, box, h('span', { text })) };
  };
  // Without a network and with nothing kept of this product's options, the
  // item can still be added plain: the outbox sends it once the network is back.
  let offline = false;
  const options = [`/pedido/adicionais/${api.seg(Number(p.codgru))}/${api.seg(Number(p.codpro))}`,
    `/pedido/preferencias/${api.seg(Number(p.codgru))}/${api.seg(Number(p.codpro))}`];
  const loaded = await read(async () => {
    try {
      return (await Promise.all(options.map(api.listKept))).map((r) => r.value);
    } catch (e) {
      if (!(e instanceof api.ApiError) || e.kind !== 'rede') throw e;
      offline = true;
      return [[], []];
    }
  });
  if (loaded === undefined) {
    error.textContent = 'Não foi possível carregar os adicionais e as preferências; feche e abra o produto de novo.';
    add.disabled = true;
    return;
  }
  addons = loaded[0].map((a) => ({ ...a, ...choice('adicional', a.id, `${a.nompro} + ${money(a.valor)}`) }));
  prefs = loaded[1].map((x) => ({ ...x, ...choice('preferencia', x.id, x.descricao) }));
  const none = (what, word) => [h('p', { class: 'meta', 'data-testid': offline ? 'opcoes-sem-rede' : null,
    text: offline ? `Sem conexão: ${what} indisponíveis agora; o item vai sem eles.` : word })];
  addonsBox.replaceChildren(h('legend', { text: 'Adicionais' }), ...(addons.length ? addons.map((a) => a.row) : none('adicionais', 'Nenhum.')));
  prefsBox.replaceChildren(h('legend', { text: 'Preferências' }), ...(prefs.length ? prefs.map((x) => x.row) : none('preferências', 'Nenhuma.')));
  add.addEventListener('click', async () => {
    const qty = parseQuantity(q.input.value);
    if (Number.isNaN(qty) || qty <= 0) {
      error.textContent = 'Quantidade inválida: use números como 2 ou 0,5.';
      return;
    }
    add.disabled = true;
    const me = waiter();
    const preven = Number(p.preven);
    // The item's id is drawn by the outbox's first step, stored, and written into the
    // add and its add-ons before they are first sent: every retry sends the same id.
    const steps = [{ path: '/pedido/gerarid/MESAS_ITENS', check: 'gerarid', what: p.nompro },
      { path: '/pedido/additem', method: 'POST', key: api.newKey(), check: 'sucesso', what: p.nompro, takesItemId: 'id',
        body: { id: 0, codmesa: mesa, codgru: p.codgru, codpro: p.codpro, nompro: p.nompro, unipro: p.unipro ?? '', numfab: p.numfab ?? '',
        qtdpro: qty, preven, valbai: preven, valtot: round4(qty * preven), codven: me.codven ?? '', nomven: me.nomusu, obs: note.value.trim() } }];
    for (const a of addons.filter((x) => x.box.checked)) {
      steps.push({ path: '/pedido/incluiradicional', method: 'POST', key: api.newKey(), check: 'sucesso', what: `adicional ${a.nompro}`, takesItemId: 'iditemmesa',
        body: { codmesa: mesa, iditemmesa: 0, idadicionalitem: a.id, nompro: a.nompro, valor: Number(a.valor) } });
    }
    for (const x of prefs.filter((y) => y.box.checked)) {
      steps.push({ path: '/pedido/incluirpreferencia', method: 'POST', key: api.newKey(), check: 'sucesso', what: `preferência ${x.descricao}`, takesItemId: 'iditemmesa',
        body: { codmesa: mesa, iditemmesa: 0, idpreferenciaitem: x.id, descricao: x.descricao } });
    }
    closeSheet();
    api.enqueue('item', `${quantity(qty)}× ${p.nompro}`, mesa, steps, { itemId: null });
  });
}

// ---- The outbox on screen ----------------------------------------------------
//
// The strip (#fila) lists what waits for the server, each operation with its
// state in the waiter's words, and for a while what was just answered:
// "aguardando rede" (no answer yet: it goes again, unchanged, once the network
// answers), "enviado" (the server said it was done), "recusado" and why.
// Nothing shows as done before the server's answer said so.

// What the screen on show redraws when the outbox changes (its own list of what waits).
let screenHook = null;
const ANSWERED_SHOWN_MS = 20000;
const STRIP_ROWS = 4;
let answered = []; // [{ op, until }]: the last operations answered, newest last
let answeredTimer = 0;

// Whether op's table waits for the network: what is queued behind waits with it.
function waitsForNetwork(op) {
  return navigator.onLine === false || api.pending().some((o) => o.mesa === op.mesa && o.state === 'verificando');
}

// An operation's state as the waiter reads it: { text, icon, cls }.
function opState(op) {
  if (op.state === 'feito') return { text: 'enviado', icon: '✓', cls: 'ok' };
  if (op.state === 'falhou') return { text: `recusado: ${op.message}`, icon: '✗', cls: 'erro' };
  // Without a network nothing goes, whatever else it waits for.
  if (navigator.onLine === false || op.state === 'verificando' || (op.state === 'fila' && waitsForNetwork(op))) return { text: 'aguardando rede', icon: '◷', cls: 'rede' };
  if (op.state === 'aguardando') return { text: 'aguardando', icon: '⚠', cls: 'alerta' };
  if (op.state === 'pendente') return { text: 'enviando…', icon: '◷', cls: '' };
  return { text: 'na fila', icon: '◷', cls: '' };
}

const plural = (n) => (n === 1 ? '1 alteração' : `${n} alterações`);
const WORST = ['aguardando', 'verificando', 'pendente', 'fila'];

function drawStrip() {
  const bar = document.getElementById('fila');
  const now = Date.now();
  answered = answered.filter((a) => a.until > now);
  const waiting = api.pending();
  const worst = WORST.map((state) => waiting.find((o) => o.state === state)).find(Boolean);
  const rows = [...waiting, ...answered.map((a) => a.op)];
  if (rows.length === 0) {
    bar.replaceChildren();
    bar.className = 'fila';
    delete bar.dataset.estado;
    screen().style.paddingBottom = '';
    return;
  }
  const allDone = !worst && answered.every((a) => a.op.state === 'feito');
  const summary = !worst ? (allDone ? 'Tudo enviado ao servidor ✓' : 'Respostas do servidor')
    : worst.state === 'verificando' || waitsForNetwork(worst) ? `◷ ${plural(waiting.length)} aguardando rede`
      : worst.state === 'aguardando' ? `⚠ ${plural(waiting.length)} aguardando`
        : `◷ Enviando ${plural(waiting.length)}…`;
  // Why it waits: what the server or the network said, and who waits for a manager or a sign-in.
  const why = !worst ? '' : worst.state === 'verificando' ? worst.message : worst.state === 'aguardando' ? `${worst.label}: ${worst.message}` : '';
  const shown = rows.slice(0, STRIP_ROWS);
  bar.replaceChildren(...[
    h('span', { class: 'fila-resumo', text: summary }),
    why ? h('span', { class: 'fila-porque', text: why }) : null,
    h('ul', { class: 'fila-ops' }, ...shown.map((op) => {
      const st = opState(op);
      return h('li', { class: st.cls, 'data-estado': op.state },
        h('span', { class: 'nome', text: `${op.label} · mesa ${op.mesa}` }), h('span', { class: 'estado-op', text: `${st.icon} ${st.text}` }));
    })),
    rows.length > shown.length ? h('span', { class: 'fila-mais', text: `e mais ${rows.length - shown.length}` }) : null].filter(Boolean));
  bar.className = worst && (worst.state === 'aguardando' || worst.state === 'verificando') ? 'fila alerta' : allDone ? 'fila enviada' : 'fila ativa';
  if (worst) bar.dataset.estado = worst.state;
  else delete bar.dataset.estado;
  // The screen's last rows stay reachable above the strip.
  screen().style.paddingBottom = `${bar.offsetHeight + 96}px`;
  clearTimeout(answeredTimer);
  if (answered.length) answeredTimer = setTimeout(drawStrip, Math.max(0, answered[0].until - now));
}

function showQueue({ op, done }) {
  if (done) {
    managerDone(op);
    answered = [...answered.filter((a) => a.op.id !== op.id), { op, until: Date.now() + ANSWERED_SHOWN_MS }];
    const retried = op.landedAfterRetry ? ' (confirmado pelo servidor depois da falha de conexão)' : '';
    if (op.state === 'feito') {
      const text = op.kind === 'cozinha' || op.kind === 'conferencia' || op.kind === 'reimprimir' ? op.message
        : op.kind === 'item' ? `${op.label} adicionado à mesa ${op.mesa} ✓`
          : op.kind === 'abrir' ? `Mesa ${op.mesa} aberta ✓` : `${op.label} ✓`;
      notify(text + retried, true);
    } else {
      notify(`${op.label}: não foi feito. ${op.message}`, false);
    }
    // A table opened from this tab is shown here; another tab's opening only says so.
    if (op.kind === 'abrir' && op.state === 'feito' && api.madeHere(op) && location.hash !== `#/mesa/${op.mesa}`) {
      closeSheet();
      location.hash = `#/mesa/${op.mesa}`;
    } else {
      tick();
    }
  }
  drawStrip();
  screenHook?.();
}
api.onQueue(showQueue);
// Offline and back: the states that follow from it ("aguardando rede") change with it.
for (const change of ['online', 'offline']) {
  window.addEventListener(change, () => {
    drawStrip();
    screenHook?.();
  });
}

// ---- Routing -------------------------------------------------------------

let previousHash = '';
let currentHash = '';

function route() {
  previousHash = currentHash;
  currentHash = location.hash;
  closeSheet();
  screenHook = null;
  if (!api.hasCredential()) {
    showDeviceSetup();
    return;
  }
  if (!waiter()) {
    showWaiterSignIn();
    return;
  }
  openStream();
  const m = /^#\/mesa\/(\d+)(\/novo)?$/.exec(location.hash);
  if (m) {
    const mesa = Number(m[1]);
    if (m[2]) showAdd(mesa);
    else showTable(mesa);
    return;
  }
  if (location.hash !== '#/mesas') {
    history.replaceState(null, '', '#/mesas');
  }
  showTables();
}

window.addEventListener('hashchange', route);
route();
api.start();

// The app's own files from a cache when the server cannot be reached (sw.js).
// Only a secure context (HTTPS, or this machine) may register one; over plain
// HTTP on the LAN the app works without it, the outbox in IndexedDB all the same.
if (window.isSecureContext && 'serviceWorker' in navigator) {
  navigator.serviceWorker.register('sw.js', { scope: '/app/' }).catch((e) => console.warn('Service worker não registrado:', e));
}
