// Three tavrin instances over one PostgreSQL registry, behind HAProxy, all on loopback: a feed
// registered through one instance is answered byte for byte the same by every instance and
// through the proxy, the page lists it everywhere, clients of a killed instance reconnect
// through the proxy and get the same events, and with PostgreSQL stopped cached feeds are still
// answered while registrations get 503, until it is back. Then with UPDATES=live: a new item of a
// feed reaches subscribers on all three instances exactly once, one instance alone polls it, and
// killing that instance moves the feed to another within one lease period.
//
//   node e2e/cluster.mjs
// Environment (tests/cluster/cluster_test.sh sets it): TAVRIN_BINARY, REGISTRY_URL, HAPROXY
// (the haproxy program), PG_CTL (a command taking start|stop), WORKDIR (a temporary folder).
import http from 'node:http';
import net from 'node:net';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { EOSE_SECONDS, eventually, fail, sleep, withTimeout } from './support.mjs';

const { TAVRIN_BINARY, REGISTRY_URL, HAPROXY, PG_CTL, WORKDIR } = process.env;
if (!TAVRIN_BINARY || !REGISTRY_URL || !HAPROXY || !PG_CTL || !WORKDIR) {
  console.error('cluster.mjs: TAVRIN_BINARY, REGISTRY_URL, HAPROXY, PG_CTL and WORKDIR are required');
  process.exit(2);
}
const WebSocket = (await import('ws')).default;

const SECRET = 'cluster secret';
const INSTANCES = 3;

// Items each feed serves: three, unless a case adds more.
const itemCounts = new Map();
const feedRequests = new Map();
// When the live feed was first served with a given number of items (the owner's poll).
const firstServed = new Map();

const rss = (name) => {
  let items = '';
  for (let i = 1; i <= (itemCounts.get(name) ?? 3); i++) {
    items += `<item><title>${name} post ${i}</title><link>https://${name}.example/${i}</link>` +
      `<description>Body ${i} of ${name}</description>` +
      `<pubDate>Wed, 0${i} Mar 2023 08:00:00 GMT</pubDate></item>`;
  }
  return `<?xml version="1.0"?><rss version="2.0"><channel><title>${name}</title>` +
    `<link>https://${name}.example/</link><description>Feed ${name}</description>` +
    `<pubDate>Tue, 28 Feb 2023 08:00:00 GMT</pubDate>${items}</channel></rss>`;
};

const feedServer = http.createServer((req, res) => {
  const match = req.url.match(/^\/(\w+)\.xml$/);
  if (!match) {
    res.writeHead(404).end('not found');
    return;
  }
  feedRequests.set(match[1], (feedRequests.get(match[1]) ?? 0) + 1);
  const served = `${match[1]}/${itemCounts.get(match[1]) ?? 3}`;
  if (!firstServed.has(served)) firstServed.set(served, Date.now());
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(rss(match[1]));
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const feedUrl = (name) => `http://127.0.0.1:${feedServer.address().port}/${name}.xml`;

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const logs = [];
const children = [];

function startTavrin(n, settings = {}) {
  const dir = path.join(WORKDIR, `tavrin${n}`);
  mkdirSync(dir, { recursive: true });
  const child = spawn(TAVRIN_BINARY, [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, HOST: '127.0.0.1', PORT: '0', SECRET, REGISTRY_URL,
      // The feeds are served on loopback.
      FETCH_ADDRESSES: 'any', ...settings,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(child);
  logs[n] = '';
  return withTimeout(new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      logs[n] += chunk;
      const match = logs[n].match(/listening on .*:(\d+)\n/);
      if (match) resolve({ n, child, port: Number(match[1]) });
    });
    child.on('exit', (code) => reject(new Error(`tavrin ${n} exited with ${code}:\n${logs[n]}`)));
  }), 15000, `tavrin ${n} listening`);
}

// HAProxy in HTTP mode passes the WebSocket upgrade through and then tunnels; a server that
// fails its readiness check (or refuses a connection) is skipped for new connections, and with
// none ready (PostgreSQL down) the instances that are alive take them, as deploy/haproxy has it.
async function startHaproxy(instances) {
  const port = await freePort();
  const servers = instances.map(({ n, port: p }) =>
    `  server tavrin${n} 127.0.0.1:${p} check inter 200ms fall 1 rise 2`).join('\n');
  const config = `global
  maxconn 2000
defaults
  mode http
  timeout connect 1s
  timeout client 30s
  timeout server 30s
  timeout tunnel 1h
  retries 3
  option redispatch
frontend relay
  bind 127.0.0.1:${port}
  use_backend tavrin_live if { nbsrv(tavrin) eq 0 }
  default_backend tavrin
backend tavrin
  balance roundrobin
  option httpchk GET /healthz/ready
  http-check expect status 200
${servers}
backend tavrin_live
  balance roundrobin
  option httpchk GET /healthz/live
  http-check expect status 200
${servers}
`;
  const file = path.join(WORKDIR, `haproxy${instances[0].n}.cfg`);
  writeFileSync(file, config);
  const child = spawn(HAPROXY, ['-f', file, '-db'], { stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(child);
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  child.on('exit', (code) => { if (code) console.error(`haproxy exited with ${code}: ${log}`); });
  await eventually('haproxy listening', 10000, () => new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(); });
    socket.on('error', reject);
  }));
  return { port, child };
}

// The raw text of every message of a REQ for `author`, up to and with EOSE.
function req(port, author) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    const messages = [];
    const timer = setTimeout(() => {
      ws.terminate();
      reject(new Error(`no EOSE within ${EOSE_SECONDS} s`));
    }, EOSE_SECONDS * 1000);
    ws.on('open', () => ws.send(JSON.stringify(['REQ', 'cluster', { authors: [author] }])));
    ws.on('message', (data) => {
      const text = data.toString();
      messages.push(text);
      if (text.startsWith('["EOSE"')) {
        clearTimeout(timer);
        ws.close();
        resolve(messages);
      }
    });
    ws.on('error', (error) => { clearTimeout(timer); reject(error); });
    ws.on('close', () => { clearTimeout(timer); reject(new Error('closed before EOSE')); });
  });
}

async function register(port, name) {
  const response = await fetch(`http://127.0.0.1:${port}/create?url=${encodeURIComponent(feedUrl(name))}`);
  const body = await response.text();
  const match = body.match(/\npubkey: ([0-9a-f]{64})$/);
  return { status: response.status, body, pubkey: match?.[1] };
}

async function page(port) {
  const response = await fetch(`http://127.0.0.1:${port}/`);
  return response.text();
}

function same(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    fail(`${what}: got\n${actual.join('\n')}\nexpected\n${expected.join('\n')}`);
  }
}

// An open subscription to `author`: the events up to EOSE, then each event that arrives live
// with its arrival time.
function subscribe(port, author) {
  const sub = { stored: [], live: [], eose: false, closed: false };
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  sub.ws = ws;
  ws.on('open', () => ws.send(JSON.stringify(['REQ', 'live', { authors: [author] }])));
  ws.on('message', (data) => {
    const message = JSON.parse(data.toString());
    if (message[0] === 'EOSE') sub.eose = true;
    else if (message[0] === 'EVENT') (sub.eose ? sub.live : sub.stored).push({ event: message[2], at: Date.now() });
  });
  ws.on('close', () => { sub.closed = true; });
  ws.on('error', () => {});
  return sub;
}

// The live notes a subscription got, by title.
const liveTitles = (sub) => sub.live.map(({ event }) => event.content.match(/live post \d+/)?.[0] ?? event.content);

// The value of the gauge tavrin_live_feeds (feeds whose lease the instance holds).
async function liveFeeds(port) {
  const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
  const match = text.match(/^tavrin_live_feeds (\d+)/m);
  if (!match) fail('no tavrin_live_feeds in /metrics');
  return Number(match[1]);
}

// Of `instances`, the one holding the lease of the one live feed, once exactly one does.
async function leaseOwner(instances, ms) {
  return eventually('one lease owner', ms, async () => {
    const held = await Promise.all(instances.map(({ port }) => liveFeeds(port)));
    const owners = instances.filter((_, i) => held[i] === 1);
    if (owners.length !== 1 || held.some((count) => count > 1)) fail(`leases held: ${held.join(', ')}`);
    return owners[0];
  });
}

const LEASE_SECONDS = 2;

async function liveCases() {
  const settings = { UPDATES: 'live', POLL_MIN: '1', POLL_MAX: '1', LEASE_SECONDS: String(LEASE_SECONDS) };
  const live = await Promise.all([4, 5, 6].map((n) => startTavrin(n, settings)));
  const { port: proxy } = await startHaproxy(live);
  const feed = await register(live[0].port, 'live');
  if (feed.status !== 200) fail(`registration answered ${feed.status}: ${feed.body}`);
  // One subscriber straight to each instance, three more through the proxy (round robin).
  const subs = [...live.map(({ port }) => port), proxy, proxy, proxy].map((port) => subscribe(port, feed.pubkey));
  await eventually('every subscriber answered', 10000, () => {
    if (!subs.every((sub) => sub.eose && sub.stored.length === 4)) fail('not yet');
  });
  const owner = await leaseOwner(live, 10000);

  // A new item: every subscriber gets it once, wherever it is connected.
  itemCounts.set('live', 4);
  const added = Date.now();
  await eventually('the new item at every subscriber', 10000, () => {
    if (!subs.every((sub) => sub.live.length >= 1)) fail(`arrived at ${subs.filter((sub) => sub.live.length).length} of ${subs.length}`);
  });
  const reached = Math.max(...subs.map((sub) => sub.live[0].at)) - added;
  const fannedOut = Math.max(...subs.map((sub) => sub.live[0].at)) - firstServed.get('live/4');
  // One instance polls: about one request a second, where three pollers would make three.
  const polled = feedRequests.get('live');
  await sleep(3000);
  const polls = feedRequests.get('live') - polled;
  if (polls > 5) fail(`${polls} polls in 3 s: more than one instance polls the feed`);
  for (const sub of subs) same(liveTitles(sub), ['live post 4'], 'live events of a subscriber');
  console.log(`ok: a new item reached all ${subs.length} subscribers on 3 instances once, ${reached} ms after ` +
    `it appeared (polled every 1 s), ${fannedOut} ms after the poll that found it; ${polls} polls in 3 s`);

  // The owner dies: within one lease period another instance holds the lease and polls.
  owner.child.kill('SIGKILL');
  const killed = Date.now();
  itemCounts.set('live', 5);
  const survivors = live.filter((instance) => instance !== owner);
  const heir = await leaseOwner(survivors, 10000);
  const takeover = Date.now() - killed;
  const open = subs.filter((sub) => !sub.closed);
  if (open.length < 4) fail(`only ${open.length} subscribers still connected`);
  await eventually('the next item after the kill', 10000, () => {
    if (!open.every((sub) => sub.live.length >= 2)) fail('not yet');
  });
  const resumed = Math.max(...open.map((sub) => sub.live[1].at)) - killed;
  const heirPolled = firstServed.get('live/5') - killed;
  await sleep(1500);
  for (const sub of open) same(liveTitles(sub), ['live post 4', 'live post 5'], 'live events after the kill');
  if (takeover > LEASE_SECONDS * 1000 + 1000) fail(`lease taken over ${takeover} ms after the kill`);
  console.log(`ok: owner killed; instance ${heir.n} took the lease ${takeover} ms later (lease ${LEASE_SECONDS} s), ` +
    `polled ${heirPolled} ms after the kill, and the next item reached ${open.length} subscribers once, ` +
    `${resumed} ms after the kill`);
  for (const sub of subs) sub.ws.terminate();
}

// Moderation across two instances: a ban made through one is in force on the other within the
// lists' reading interval (5 s), and an unban made through the other is undone on the first.
async function moderationCases() {
  const { finalizeEvent, generateSecretKey, getPublicKey } = await import('nostr-tools/pure');
  const { getToken } = await import('nostr-tools/nip98');
  const admin = generateSecretKey();
  const settings = { ADMIN_PUBKEYS: getPublicKey(admin), FETCH_ADDRESSES: 'any' };
  const pair = await Promise.all([7, 8].map((n) => startTavrin(n, settings)));
  const call = async (port, method, params) => {
    const url = `http://127.0.0.1:${port}/`;
    const payload = { method, params };
    const token = await getToken(url, 'POST', (event) => finalizeEvent(event, admin), true, payload);
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/nostr+json+rpc', Authorization: token },
      body: JSON.stringify(payload),
    });
    const answer = await response.json();
    if (answer.result !== true) fail(`${method} answered ${response.status}: ${JSON.stringify(answer)}`);
  };
  const feed = await register(pair[0].port, 'moderated');
  if (feed.status !== 200) fail(`registration answered ${feed.status}: ${feed.body}`);
  const reference = await req(pair[1].port, feed.pubkey);
  if (reference.length !== 5) fail(`expected 5 messages, got ${reference.length}`);
  await call(pair[0].port, 'banpubkey', [feed.pubkey, 'spam']);
  if ((await req(pair[0].port, feed.pubkey)).length !== 1) fail('the banning instance still answers');
  await eventually('the ban in force on the other instance', 15000, async () => {
    if ((await req(pair[1].port, feed.pubkey)).length !== 1) fail('still answered');
    if ((await page(pair[1].port)).includes(feed.pubkey)) fail('still listed');
  });
  await call(pair[1].port, 'unbanpubkey', [feed.pubkey]);
  await eventually('the unban in force on the first instance', 15000, async () => {
    same(await req(pair[0].port, feed.pubkey), reference, 'REQ after the unban');
  });
  console.log('ok: a ban and an unban through either instance are in force on both');
  // A block made through one instance closes the blocked address's WebSocket open on the other.
  const open = new WebSocket(`ws://127.0.0.1:${pair[1].port}/`, { localAddress: '127.0.0.2' });
  await new Promise((resolve, reject) => { open.on('open', resolve); open.on('error', reject); });
  const closed = new Promise((resolve) => open.on('close', (code) => resolve(code)));
  await call(pair[0].port, 'blockip', ['127.0.0.2', 'abuse']);
  const code = await withTimeout(closed, 15000, 'the blocked WebSocket on the other instance closed');
  if (code !== 1008) fail(`the blocked WebSocket was closed with ${code}`);
  same(await req(pair[1].port, feed.pubkey), reference, 'REQ beside the closed WebSocket');
  await call(pair[0].port, 'unblockip', ['127.0.0.2']);
  console.log('ok: a block through one instance closes the address\'s WebSocket on the other (1008)');
  for (const { child } of pair) child.kill('SIGKILL');
}

let status = 0;
try {
  const instances = await Promise.all([1, 2, 3].map(startTavrin));
  const { port: proxy, child: firstProxy } = await startHaproxy(instances);

  // Registered through the first instance, answered alike by all and through the proxy.
  const a = await register(instances[0].port, 'alpha');
  if (a.status !== 200 || !a.pubkey) fail(`registration answered ${a.status}: ${a.body}`);
  const reference = await req(instances[0].port, a.pubkey);
  if (reference.length !== 1 + 3 + 1) fail(`expected profile, 3 notes and EOSE, got ${reference.length} messages`);
  for (const { n, port } of instances.slice(1)) same(await req(port, a.pubkey), reference, `REQ through instance ${n}`);
  for (let i = 0; i < INSTANCES; i++) same(await req(proxy, a.pubkey), reference, 'REQ through the proxy');
  for (const { n, port } of instances) {
    const html = await page(port);
    if (!html.includes(a.pubkey) || !html.includes(feedUrl('alpha'))) fail(`page of instance ${n} lacks the feed`);
  }
  console.log('ok: registered once, byte-identical events and the page on every instance');

  // Clients keep asking through the proxy while one instance is killed; each REQ that breaks
  // is asked again, and every answer is the same. A REQ left without EOSE is no break but a fault.
  let answered = 0;
  let broken = 0;
  let stop = false;
  const client = async () => {
    while (!stop) {
      try {
        same(await req(proxy, a.pubkey), reference, 'REQ through the proxy around the kill');
        answered++;
      } catch (error) {
        if (error.message.includes('around the kill') || error.message.startsWith('no EOSE')) throw error;
        broken++;
        await sleep(50);
      }
    }
  };
  const clients = Array.from({ length: 6 }, client);
  await sleep(500);
  instances[1].child.kill('SIGKILL');
  const before = answered;
  await sleep(1500);
  stop = true;
  await Promise.all(clients);
  if (answered - before < 10) fail(`only ${answered - before} REQs answered after the kill`);
  console.log(`ok: instance 2 killed mid-run; ${answered} REQs answered alike, ${broken} asked again`);
  const alive = [instances[0], instances[2]];

  // PostgreSQL stopped: cached feeds go on, registrations are refused, and once it is back
  // registrations commit and reach the other instances.
  execFileSync('sh', ['-c', `${PG_CTL} stop`], { stdio: 'inherit' });
  for (const { n, port } of alive) same(await req(port, a.pubkey), reference, `REQ through instance ${n} without PostgreSQL`);
  const refused = await register(alive[0].port, 'beta');
  if (refused.status !== 503 || refused.body !== 'registry unavailable, try again later') {
    fail(`registration without PostgreSQL answered ${refused.status}: ${refused.body}`);
  }
  console.log('ok: without PostgreSQL, cached REQs answered and registration answered 503');
  execFileSync('sh', ['-c', `${PG_CTL} start`], { stdio: 'inherit' });
  const b = await eventually('registration after PostgreSQL is back', 15000, async () => {
    const result = await register(alive[0].port, 'beta');
    if (result.status !== 200) fail(`answered ${result.status}: ${result.body}`);
    return result;
  });
  // The other instance's connections may still be in their reconnection back-off.
  const betaEvents = await eventually('the new feed through the other instance', 15000, async () => {
    const messages = await req(alive[1].port, b.pubkey);
    if (messages.length !== 5) fail(`${messages.length} messages`);
    return messages;
  });
  same(await req(alive[0].port, b.pubkey), betaEvents, 'new feed through the registering instance');
  await eventually('the page of the other instance after the restart', 10000, async () => {
    if (!(await page(alive[1].port)).includes(b.pubkey)) fail('not listed yet');
  });
  console.log('ok: PostgreSQL back; registration committed and answered by the other instance');

  for (const child of [alive[0].child, alive[1].child, firstProxy]) child.kill('SIGKILL');
  await liveCases();
  await moderationCases();
} catch (error) {
  console.error(error.message);
  for (const n of logs.keys()) if (logs[n] !== undefined) console.error(`--- tavrin ${n} log ---\n${logs[n]}`);
  status = 1;
} finally {
  for (const child of children) child.kill('SIGKILL');
  feedServer.close();
}
process.exit(status);
