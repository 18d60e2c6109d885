// The kitchen's screen: the open tickets of one station, oldest first, read
// from /api/cozinha/tela (refresh() is the one place that reads it) at once
// when the server's event stream says a ticket of the station changed, and
// every 10 s besides: those reads also tell the server the screen is alive
// (without them the station goes back to paper), and they carry the board
// while the stream is down. Tapping an item strikes it through, "Pronto"
// bumps a ticket, "Voltar" recalls the last one bumped.
//
// The device credential is kept as the waiters' app keeps it: in this tab's
// sessionStorage, under the same name, sent in its own Authorization header
// with no cookie (credentials 'omit'), so a 401 comes back to us rather than
// to the browser's login dialog. The station chosen is kept in localStorage:
// a tablet on the wall shows the same station after a reload.

import { listen } from '/app/eventos.js';
import { basic, quantity } from '/app/format.js';

const CREDENTIAL = 'dz.aparelho'; // the waiters' app's name for it (app/api.js)
const STATION = 'dz.cozinha.estacao';
const POLL_MS = 10000;
const STATIONS_RETRY_MS = 4000; // the stations' list again, when it got no answer
const TIMEOUT_MS = 8000;
// Cards side by side at 1280 px; past that the board takes two rows of half height.
const PER_ROW = 6;

const tela = document.getElementById('tela');
const aviso = document.getElementById('aviso');
const aoVivo = document.getElementById('ao-vivo');

let station = localStorage.getItem(STATION);
let timer = null;
let last = null; // the last answer of the tela route, as text
let known = null; // what was on screen: ticket ids and item flags, for the flash
let reading = null; // the read of the board under way
let readAgain = false; // something changed while it was under way

class Refused extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// One element: h('p', { class: 'x', text: 'y', onclick }, child, ...).
function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') el.textContent = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c) el.append(c);
  return el;
}

async function call(path, body) {
  const headers = { Accept: 'application/json', Authorization: sessionStorage.getItem(CREDENTIAL) ?? '' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const controller = new AbortController();
  const t = setTimeout(() => controller.abort(), TIMEOUT_MS);
  let response;
  let text;
  try {
    response = await fetch(`/api${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
      signal: controller.signal,
    });
    text = await response.text();
  } catch {
    throw new Refused(0, 'Sem conexão com o servidor.');
  } finally {
    clearTimeout(t);
  }
  let answer = null;
  try {
    answer = text ? JSON.parse(text) : null;
  } catch {
    // A text answer (the pipeline's own): its status says enough.
  }
  if (response.status === 401) throw new Refused(401, 'Usuário ou senha do aparelho incorretos.');
  if (response.status === 503) throw new Refused(503, answer?.erro ?? 'O servidor está indisponível.');
  if (!response.ok) throw new Refused(response.status, answer?.erro ?? `O servidor recusou (${response.status}).`);
  return answer;
}

function show(...children) {
  tela.replaceChildren(...children);
}

function failed(e) {
  if (e.status === 401) {
    sessionStorage.removeItem(CREDENTIAL);
    signIn();
    return;
  }
  aviso.textContent = e.message;
}

// ---- Sign-in ------------------------------------------------------------

function signIn() {
  stop();
  stream.close();
  const user = h('input', { id: 'usuario', autocomplete: 'username', autocapitalize: 'none', required: true });
  const pass = h('input', { id: 'senha', type: 'password', autocomplete: 'current-password', required: true });
  const erro = h('p', { class: 'erro', role: 'alert', 'data-testid': 'erro-aparelho' });
  const form = h('form', { class: 'entrada', novalidate: true },
    h('h1', { text: 'Tela da cozinha' }),
    h('label', { for: 'usuario', text: 'Usuário do aparelho' }), user,
    h('label', { for: 'senha', text: 'Senha' }), pass,
    h('button', { type: 'submit', class: 'principal', 'data-testid': 'entrar', text: 'Entrar' }),
    erro);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!user.value || !pass.value) {
      erro.textContent = 'Preencha o usuário e a senha.';
      return;
    }
    sessionStorage.setItem(CREDENTIAL, basic(user.value, pass.value));
    pass.value = '';
    try {
      await call('/cozinha/estacoes');
      start();
    } catch (e) {
      if (e.status === 401) sessionStorage.removeItem(CREDENTIAL);
      erro.textContent = e.message;
    }
  });
  show(form);
  user.focus();
}

// ---- The station's choice -----------------------------------------------

async function chooseStation() {
  stop();
  stream.close();
  let answer;
  try {
    answer = await call('/cozinha/estacoes');
  } catch (e) {
    failed(e);
    if (e.status !== 401) setTimeout(chooseStation, STATIONS_RETRY_MS);
    return;
  }
  aviso.textContent = '';
  const names = (answer?.estacoes ?? []).map((s) => s.nome);
  show(h('section', { class: 'entrada', 'data-testid': 'escolha' },
    h('h1', { text: 'Escolha a estação' }),
    names.length
      ? h('div', { class: 'estacoes' }, names.map((n) => h('button', {
        type: 'button', 'data-testid': `estacao-${n}`, text: n,
        onclick: () => { station = n; localStorage.setItem(STATION, n); start(); },
      })))
      : h('p', { text: 'Nenhuma estação tem tela. Marque "tela" numa estação na página de administração.' })));
}

// ---- The board ------------------------------------------------------------

function clock() {
  return hhmm(new Date().toISOString());
}

// "19:05", in the tablet's own time, from the server's UTC time.
function hhmm(iso) {
  return new Date(iso).toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });
}

function age(ticket, answer) {
  if (ticket.minutos >= answer.vermelho) return 'vermelho';
  if (ticket.minutos >= answer.ambar) return 'ambar';
  return '';
}

function itemView(ticket, item) {
  const flag = item.aviso === 'cancelado' ? 'CANCELADO' : item.aviso === 'alterado' ? 'ALTERADO' : '';
  const classes = ['item', item.riscado ? 'riscado' : '', item.aviso ?? ''].filter(Boolean).join(' ');
  return h('li', {},
    h('button', {
      type: 'button', class: classes, 'data-testid': `item-${item.id}`,
      'aria-pressed': item.riscado ? 'true' : 'false',
      onclick: () => act('/cozinha/riscar', { id: ticket.id, item: item.id }),
    },
    flag && h('span', { class: 'marca', text: flag }),
    item.aviso === 'alterado' && item.antes !== undefined && item.antes !== item.qtdpro
      && h('span', { class: 'antes', text: `era ${quantity(item.antes)}×` }),
    h('span', { class: 'nome' }, h('span', { class: 'qtde', text: `${quantity(item.qtdpro)}×` }), ' ', item.nompro),
    item.adicionais.map((a) => h('span', { class: 'extra', text: `+ ${a}` })),
    item.preferencias.map((p) => h('span', { class: 'extra', text: `• ${p}` })),
    item.obs && h('span', { class: 'obs', text: `Obs.: ${item.obs}` })));
}

function ticketView(ticket, answer) {
  return h('article', { class: `ticket ${age(ticket, answer)}`.trim(), 'data-testid': `ticket-${ticket.id}` },
    h('header', { class: 'topo' },
      h('div', { class: 'mesa' },
        h('span', { text: `Mesa ${ticket.codmesa}` }),
        h('span', { class: 'minutos', 'data-testid': 'minutos', text: `${ticket.minutos} min` })),
      h('div', { class: 'quem', text: `${ticket.garcom || '—'} · ${hhmm(ticket.enviado)}` })),
    h('ul', { class: 'itens' }, ticket.itens.map((item) => itemView(ticket, item))),
    h('button', {
      type: 'button', class: 'pronto', 'data-testid': `pronto-${ticket.id}`, text: 'Pronto',
      onclick: () => act('/cozinha/pronto', { id: ticket.id }),
    }));
}

function render(answer) {
  const recall = answer.prontos[0];
  const dia = answer.dia.length
    ? answer.dia.map((d) => h('span', { class: 'conta' }, h('span', { class: 'qtd', text: `${quantity(d.qtd)}×` }), ' ', d.nompro))
    : [h('span', { class: 'rotulo', text: 'Nada pedido hoje ainda.' })];
  show(
    h('header', { class: 'barra' },
      h('h1', { 'data-testid': 'estacao', text: answer.estacao }),
      h('span', { class: 'contagem', 'data-testid': 'abertos', text: `${answer.abertos.length} em aberto` }),
      h('span', { class: 'relogio', text: clock() }),
      h('button', {
        type: 'button', class: 'voltar', 'data-testid': 'voltar', disabled: !recall,
        text: recall ? `Voltar mesa ${recall.codmesa}` : 'Voltar',
        onclick: () => recall && act('/cozinha/voltar', { id: recall.id }),
      }),
      h('button', { type: 'button', class: 'trocar', text: 'Estação', onclick: () => { localStorage.removeItem(STATION); station = null; chooseStation(); } })),
    h('div', { class: 'dia', 'data-testid': 'dia' }, h('span', { class: 'rotulo', text: 'Hoje:' }), dia),
    h('section', { class: answer.abertos.length > PER_ROW ? 'quadro duas' : 'quadro', 'data-testid': 'quadro' },
      answer.abertos.length
        ? answer.abertos.map((t) => ticketView(t, answer))
        : h('p', { class: 'vazio', text: 'Sem pedidos em aberto.' })));
}

// A new ticket or a new flag since the last read flashes the screen once.
function flashOnNews(answer) {
  const now = new Set();
  for (const t of answer.abertos) {
    now.add(`t${t.id}`);
    for (const i of t.itens) if (i.aviso) now.add(`a${t.id}.${i.id}.${i.aviso}`);
  }
  const news = known !== null && [...now].some((k) => !known.has(k));
  known = now;
  if (!news) return;
  document.body.classList.remove('piscar');
  void document.body.offsetWidth; // restarts the animation
  document.body.classList.add('piscar');
  document.body.dataset.piscou = String(Number(document.body.dataset.piscou ?? 0) + 1);
}

// Reads the station's screen and shows it; the one refresh of the board.
async function refresh() {
  try {
    const answer = await call(`/cozinha/tela/${encodeURIComponent(station)}`);
    aviso.textContent = '';
    // Drawn again only when it changed: a tap never lands on a card being replaced.
    const text = JSON.stringify(answer);
    if (text !== last) {
      last = text;
      flashOnNews(answer);
      render(answer);
    }
    const relogio = tela.querySelector('.relogio');
    if (relogio) relogio.textContent = clock();
  } catch (e) {
    if (e.status === 404) {
      localStorage.removeItem(STATION);
      station = null;
      chooseStation();
      return;
    }
    failed(e);
    if (e.status === 401) return;
  }
  schedule();
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(refreshNow, POLL_MS);
}

// The board read now: one read at a time, and one more after it when asked
// for meanwhile (what changed may have come after that read was answered).
function refreshNow() {
  if (!station) return;
  if (reading) {
    readAgain = true;
    return;
  }
  stop();
  reading = refresh().finally(() => {
    reading = null;
    if (readAgain && station) {
      readAgain = false;
      refreshNow();
    }
  });
}

function stop() {
  clearTimeout(timer);
  timer = null;
}

// A tap: the route, then the board read again at once.
async function act(path, body) {
  try {
    await call(path, body);
  } catch (e) {
    failed(e);
  }
  refreshNow();
}

function start() {
  aviso.textContent = '';
  if (!sessionStorage.getItem(CREDENTIAL)) signIn();
  else if (!station) chooseStation();
  else {
    known = null;
    last = null;
    stream.open();
    refreshNow();
  }
}

// ---- The event stream ---------------------------------------------------
//
// Kept open while the board is on, hidden or not: the screen is the kitchen's
// own, on the wall, and a read it misses is an order not cooked. A change to
// a ticket of this station has the board read at once, which flashes it for
// what is new (flashOnNews); so has a reload the server asks for, and the
// stream's opening (what came between the last read and it is on no stream).

const stream = listen({
  headers: () => ({ Authorization: sessionStorage.getItem(CREDENTIAL) ?? '' }),
  onEvent: (kind, data) => {
    if ((kind === 'ticket' && data?.estacao === station) || kind === 'recarregar'
      || (kind === 'aberto' && data?.recarregar)) refreshNow();
  },
  onState: (state) => {
    aoVivo.hidden = state !== 'caiu';
    document.body.dataset.aoVivo = state;
    if (state === 'ao-vivo') refreshNow();
  },
  onRefused: () => failed(new Refused(401, '')),
});

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && station && last) refreshNow();
});

start();
