// While the PostgreSQL registry is down, every route that needs it says so: the page, the feed
// API (list and one feed), NIP-05 and the OPML export answer 503 "registry unavailable", and a
// REQ whose authors cannot be looked up gets CLOSED "error: registry unavailable", not a bare
// EOSE; NIP-11 and a REQ answered from the lookup cache go on. Once PostgreSQL is back, every
// route answers as before.
//
//   TAVRIN_BINARY=... REGISTRY_URL=... PG_CTL=... WORKDIR=... node registry_outage.mjs
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { eventually, fail, startTavrin, withTimeout } from './support.mjs';

const { TAVRIN_BINARY, REGISTRY_URL, PG_CTL, WORKDIR } = process.env;
if (!TAVRIN_BINARY || !REGISTRY_URL || !PG_CTL || !WORKDIR) {
  console.error('registry_outage.mjs: TAVRIN_BINARY, REGISTRY_URL, PG_CTL and WORKDIR are required');
  process.exit(2);
}
const WebSocket = (await import('ws')).default;

const rss = (name) => `<?xml version="1.0"?><rss version="2.0"><channel><title>Outage ${name}</title>` +
  `<link>http://127.0.0.1/${name}</link><description>d</description>` +
  `<item><title>post of ${name}</title><guid>${name}-1</guid><pubDate>Sat, 02 Jan 2027 10:00:00 GMT</pubDate></item>` +
  '</channel></rss>';
const feedServer = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
  res.end(rss(req.url.slice(1, -4)));
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const feedUrl = (name) => `http://127.0.0.1:${feedServer.address().port}/${name}.xml`;

async function get(port, target) {
  const response = await withTimeout(fetch(`http://127.0.0.1:${port}${target}`), 10000, target);
  return { status: response.status, body: await response.text() };
}

// The messages of one REQ up to its EOSE or CLOSED, each event as its kind and, for a note, its
// id (a profile's created_at is the time of the answer).
function req(port, author) {
  return withTimeout(new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    const messages = [];
    ws.on('open', () => ws.send(JSON.stringify(['REQ', 'o', { authors: [author] }])));
    ws.on('message', (data) => {
      const message = JSON.parse(data.toString());
      messages.push(message[0] === 'EVENT' ? ['EVENT', message[2].kind, message[2].kind === 1 ? message[2].id : ''] : message);
      if (message[0] === 'EOSE' || message[0] === 'CLOSED') {
        ws.close();
        resolve(messages);
      }
    });
    ws.on('error', reject);
  }), 15000, 'REQ');
}

const started = [];
async function tavrin(n, extra = {}) {
  const dir = path.join(WORKDIR, `outage${n}`);
  mkdirSync(dir, { recursive: true });
  const instance = await startTavrin(TAVRIN_BINARY, dir, {
    ...extra,
    // The database is the cluster check's, which keeps the fingerprint of its secret.
    SECRET: 'cluster secret', REGISTRY_URL, FETCH_ADDRESSES: 'any',
  });
  started.push(instance);
  return instance;
}

// What each route answers for the feed `key` named `name` at `url`, in one line each.
async function routes(port, key, name, url) {
  const feed = await get(port, `/api/feeds/${key}`);
  const list = await get(port, '/api/feeds');
  const nip05 = await get(port, `/.well-known/nostr.json?name=${name}`);
  const opml = await get(port, '/opml');
  const page = await get(port, '/');
  return {
    feed: `${feed.status} ${feed.status === 200 ? feed.body.includes(key) : feed.body}`,
    list: `${list.status} ${list.status === 200 ? list.body.includes(key) : list.body}`,
    nip05: `${nip05.status} ${nip05.status === 200 ? nip05.body.includes(key) : nip05.body}`,
    opml: `${opml.status} ${opml.status === 200 ? opml.body.includes(url) : opml.body}`,
    page: `${page.status} ${page.status === 200 ? page.body.includes(key) : page.body}`,
  };
}

const down = '503 {"error":"registry unavailable"}';
const expectedDown = { feed: down, list: down, nip05: down, opml: down, page: '503 registry unavailable' };
const expectedUp = { feed: '200 true', list: '200 true', nip05: '200 true', opml: '200 true', page: '200 true' };

// The app page's routes that read the registry: the front page, a feed's page and a search.
async function appRoutes(port, key) {
  const statuses = [];
  for (const route of ['/', `/feed/${key}`, '/search?q=feed']) statuses.push((await get(port, route)).status);
  return statuses;
}
function same(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    fail(`${what}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  }
}

let status = 0;
let pgStopped = false;
try {
  const first = await tavrin(1);
  const registered = await get(first.port, `/create?url=${encodeURIComponent(feedUrl('cold'))}`);
  const key = registered.body.match(/\npubkey: ([0-9a-f]{64})$/)?.[1];
  if (registered.status !== 200 || !key) fail(`registration answered ${registered.status}: ${registered.body}`);
  const name = JSON.parse((await get(first.port, `/api/feeds/${key}`)).body).name;
  const reference = await req(first.port, key);
  if (reference.length !== 3 || reference[2][0] !== 'EOSE') fail(`REQ before the outage: ${JSON.stringify(reference)}`);
  same(await routes(first.port, key, name, feedUrl('cold')), expectedUp, 'the routes before the outage');
  // A second instance that has looked nothing up: none of its answers can come from a cache.
  const second = await tavrin(2);
  const app = await tavrin(3, { PAGE: 'app' });
  same(await appRoutes(app.port, key), [200, 200, 200], 'the app page before the outage');

  execFileSync('sh', ['-c', `${PG_CTL} stop`], { stdio: 'inherit' });
  pgStopped = true;
  await eventually('the routes during the outage', 15000, async () => {
    same(await routes(second.port, key, name, feedUrl('cold')), expectedDown, 'the routes during the outage');
  });
  // The feed's page, looked up before, is answered from the lookup cache, as its REQ would be.
  same(await appRoutes(app.port, key), [503, 200, 503], 'the app page during the outage');
  const refused = await req(second.port, key);
  same(refused, [['CLOSED', 'o', 'error: registry unavailable']], 'an uncached REQ during the outage');
  // What needs no registry goes on beside it: NIP-11, and a REQ the first instance has cached.
  const nip11 = await fetch(`http://127.0.0.1:${second.port}/`, { headers: { Accept: 'application/nostr+json' } });
  if (nip11.status !== 200) fail(`NIP-11 during the outage answered ${nip11.status}`);
  same(await req(first.port, key), reference, 'a cached REQ during the outage');
  console.log('ok: during the outage every registry route answers 503 "registry unavailable" and an uncached REQ gets CLOSED');

  execFileSync('sh', ['-c', `${PG_CTL} start`], { stdio: 'inherit' });
  pgStopped = false;
  await eventually('the routes after the outage', 20000, async () => {
    same(await routes(second.port, key, name, feedUrl('cold')), expectedUp, 'the routes after the outage');
  });
  await eventually('the app page after the outage', 20000, async () => {
    same(await appRoutes(app.port, key), [200, 200, 200], 'the app page after the outage');
  });
  await eventually('the REQ after the outage', 20000, async () => {
    same(await req(second.port, key), reference, 'the REQ after the outage');
  });
  console.log('ok: PostgreSQL back; every route and the REQ answer as before');
} catch (error) {
  console.error(error.message);
  for (const [i, { log }] of started.entries()) console.error(`--- tavrin ${i + 1} log ---\n${log()}`);
  status = 1;
} finally {
  if (pgStopped) execFileSync('sh', ['-c', `${PG_CTL} start`], { stdio: 'inherit' });
  for (const { child } of started) child.kill('SIGKILL');
  feedServer.close();
}
process.exit(status);
