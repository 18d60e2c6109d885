// The app's own files for when the server cannot be reached: each is asked of
// the network first (a server upgraded since is never shown stale) and kept;
// without an answer the kept copy is served. Nothing else is touched: /api
// answers (the event stream, /api/eventos, among them: it never ends, and a
// kept copy of it would be a lie), and any request carrying credentials, go to
// the network as they are and are never kept. Served from /app/sw.js, so its
// scope is /app/.

const CACHE = 'garcom-app-v1';
const FILES = ['./', 'index.html', 'app.css', 'main.js', 'api.js', 'db.js', 'eventos.js', 'format.js', 'manifest.webmanifest', 'icone.svg'];
// On a network that neither answers nor fails, the kept copy is served after
// this long; and for a while after, the kept copies at once (the network still
// asked, to refresh them), so a page's files do not each wait their turn.
const NETWORK_WAIT_MS = 4000;
const CACHE_FIRST_MS = 15000;
let cacheFirstUntil = 0;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES.map((f) => new Request(f, { cache: 'no-cache', credentials: 'omit' }))))
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((n) => n.startsWith('garcom-app-') && n !== CACHE).map((n) => caches.delete(n))))
    .then(() => self.clients.claim()));
});

// One of the app's files: a GET under /app/ of this origin, without credentials of its own.
function appFile(request) {
  const url = new URL(request.url);
  return request.method === 'GET' && url.origin === self.location.origin && url.pathname.startsWith('/app/')
    && !request.headers.has('Authorization') && !request.headers.has('X-Garcom-Token');
}

async function networkFirst(request) {
  const cache = await caches.open(CACHE);
  const fromNetwork = fetch(request).then((response) => {
    // A whole answer of our own (not a 304, a redirect or an error) replaces the kept copy.
    if (response.status === 200 && response.type === 'basic') cache.put(request, response.clone());
    cacheFirstUntil = 0;
    return response;
  });
  fromNetwork.catch(() => {}); // a failure is handled below, or comes after the kept copy was served
  const kept = () => cache.match(request, { ignoreSearch: true })
    .then((r) => r ?? (request.mode === 'navigate' ? cache.match('index.html') : undefined));
  const unanswered = () => {
    cacheFirstUntil = Date.now() + CACHE_FIRST_MS;
    return kept();
  };
  const wait = Date.now() < cacheFirstUntil ? 0 : NETWORK_WAIT_MS;
  const slow = new Promise((resolve) => setTimeout(resolve, wait)).then(unanswered);
  try {
    // The network's answer when it comes in time; the kept copy when it is slow, if there is one.
    const first = await Promise.race([fromNetwork, slow]);
    return first ?? (await fromNetwork);
  } catch {
    const copy = await unanswered();
    return copy ?? Response.error();
  }
}

self.addEventListener('fetch', (event) => {
  if (appFile(event.request)) event.respondWith(networkFirst(event.request));
});
