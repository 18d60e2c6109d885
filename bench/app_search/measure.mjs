// Times the two ways the web app can search product names (see run):
//   route   GET /api/produtos/produtos/nompro like '%TEXT%' for each keystroke
//   local   GET /api/produtos/produtos/ once, then the app's own search
//           (fold + includes over every name) for each keystroke
// Each figure is the median of many runs, in milliseconds.
//
//   node measure.mjs ORIGIN USER:PASSWORD

const [origin, credential] = process.argv.slice(2);
const headers = { Authorization: `Basic ${Buffer.from(credential).toString('base64')}`, 'Accept-Encoding': 'gzip' };
const typed = ['F', 'FR', 'FRA', 'FRAN', 'FRANG', 'FRANGO', 'FRANGO N', 'CHEFE'];
const ROUNDS = 25;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const fold = (t) => String(t ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();

async function get(path) {
  const t0 = performance.now();
  const r = await fetch(origin + path, { headers });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`${path}: ${r.status} ${text.slice(0, 600)}`);
  const rows = text.trim() ? JSON.parse(text) : [];
  return { ms: performance.now() - t0, rows, bytes: text.length, encoded: Number(r.headers.get('content-length') ?? 0) };
}

await get('/api/produtos/grupos'); // the session, and a warm pool

const lines = [];
// The route: one request per keystroke.
let routeTotal = 0;
for (const q of typed) {
  const filter = encodeURIComponent(`nompro like '%${q}%'`);
  const runs = [];
  let found = 0;
  for (let i = 0; i < ROUNDS; i++) { const r = await get(`/api/produtos/produtos/${filter}`); runs.push(r.ms); found = r.rows.length; }
  routeTotal += median(runs);
  lines.push(`route  "${q}"`.padEnd(24) + `${median(runs).toFixed(2).padStart(8)} ms  ${String(found).padStart(5)} found`);
}

// Local: the catalogue once, then each keystroke in memory.
const loads = [];
let catalogue = [];
let size = 0;
let sent = 0;
for (let i = 0; i < ROUNDS; i++) { const r = await get('/api/produtos/produtos/'); loads.push(r.ms); catalogue = r.rows; size = r.bytes; sent = r.encoded; }
const prep = [];
let prepared = [];
for (let i = 0; i < ROUNDS; i++) { const t0 = performance.now(); prepared = catalogue.map((p) => ({ ...p, folded: fold(p.nompro) })); prep.push(performance.now() - t0); }
lines.push(`local  load once`.padEnd(24) + `${median(loads).toFixed(2).padStart(8)} ms  ${catalogue.length} products, ${(size / 1024).toFixed(0)} KiB JSON (${(sent / 1024).toFixed(0)} KiB gzip)`);
lines.push(`local  prepare once`.padEnd(24) + `${median(prep).toFixed(2).padStart(8)} ms`);
let localTotal = 0;
for (const q of typed) {
  const runs = [];
  let found = 0;
  const fq = fold(q);
  for (let i = 0; i < ROUNDS * 8; i++) { const t0 = performance.now(); found = prepared.filter((p) => p.folded.includes(fq)).length; runs.push(performance.now() - t0); }
  localTotal += median(runs);
  lines.push(`local  "${q}"`.padEnd(24) + `${median(runs).toFixed(3).padStart(8)} ms  ${String(found).padStart(5)} found`);
}
lines.push('');
lines.push(`typing the ${typed.length} texts: route ${routeTotal.toFixed(1)} ms of requests; local ${localTotal.toFixed(2)} ms of search after a ${(median(loads) + median(prep)).toFixed(1)} ms load`);
console.log(lines.join('\n'));
