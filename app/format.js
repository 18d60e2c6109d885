// Numbers, money, times and text as the restaurant reads them (pt-BR).

const moneyFormat = new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' });
const quantityFormat = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 3 });

// "R$ 1.234,50" from a number (the server's numeric fields, never its display texts).
export function money(value) {
  return moneyFormat.format(Number(value) || 0).replace(/\u00a0/g, ' ');
}

// "2" or "0,5".
export function quantity(value) {
  return quantityFormat.format(Number(value) || 0);
}

// A quantity typed by a waiter ("0,5", "2") as a number; NaN when it is none.
export function parseQuantity(text) {
  const t = String(text).trim().replace(',', '.');
  return /^\d+(\.\d{1,3})?$/.test(t) ? Number(t) : NaN;
}

// A sum or product of prices kept to the store's four decimals, without binary noise.
export function round4(value) {
  return Math.round(value * 10000) / 10000;
}

// Lower case without accents: what the product search compares.
export function fold(text) {
  return String(text ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

// "19:42" from "19:42:10"; "15/12 19:42" when the date is not today's.
export function openedAt(date, time) {
  const hhmm = String(time ?? '').slice(0, 5);
  if (!date) return hhmm;
  const now = new Date();
  const today = `${String(now.getDate()).padStart(2, '0')}/${String(now.getMonth() + 1).padStart(2, '0')}/${now.getFullYear()}`;
  return date === today ? hhmm : `${String(date).slice(0, 5)} ${hhmm}`;
}

// Whether an item's printed text ("Impresso: Sim" / "Impresso: Não") says printed.
export function printed(item) {
  return /sim$/i.test(String(item.impresso ?? '').trim());
}

// A wait in the restaurant's words: "em 45 segundos", "em 10 minutos", "mais tarde" when unknown.
export function waitText(seconds) {
  const s = Math.ceil(Number(seconds));
  if (!Number.isFinite(s) || s <= 0) return 'mais tarde';
  if (s < 60) return s === 1 ? 'em 1 segundo' : `em ${s} segundos`;
  const m = Math.ceil(s / 60);
  if (m < 120) return m === 1 ? 'em 1 minuto' : `em ${m} minutos`;
  const hours = Math.ceil(m / 60);
  return `em ${hours} horas`;
}

// "14:32" from a moment (ms since the epoch), on the phone's clock.
export function clock(at) {
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// How long ago a moment was: "há menos de 1 min", "há 3 min", "há 2 h".
export function ago(at, now = Date.now()) {
  const m = Math.floor(Math.max(0, now - at) / 60000);
  if (m < 1) return 'há menos de 1 min';
  if (m < 120) return `há ${m} min`;
  return `há ${Math.floor(m / 60)} h`;
}

// The line over data kept from before the network went: "Sem conexão — dados de 14:32 (há 3 min)".
export function staleText(at, now = Date.now()) {
  return `Sem conexão — dados de ${clock(at)} (${ago(at, now)})`;
}

// "Basic <Base64 of the UTF-8 of user:password>", as Authorization and X-Gerente take it.
export function basic(user, password) {
  const bytes = new TextEncoder().encode(`${user}:${password}`);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return `Basic ${btoa(binary)}`;
}
