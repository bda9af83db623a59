// Live updates across three tavrin instances over one PostgreSQL, all on loopback:
// 1. the feeds' leases spread among the instances within one share and its slack;
// 2. with new items arriving all the time, PostgreSQL is killed (SIGKILL) several times and
//    started again: every subscriber, on every instance, still gets every item exactly once;
// 3. a rolling restart, each instance stopped by SIGTERM and replaced: its leases are held by the
//    others within a refresh of the signal (the handover time), its clients see close code 1001,
//    it exits 0, and no feed goes unpolled for much longer than its interval (UNPOLLED_BOUND_MS).
//
//   node e2e/cluster_handover.mjs
// Environment (tests/cluster/handover_test.sh sets it): TAVRIN_BINARY, REGISTRY_URL, PG_CTL (a
// command taking start|stop|kill), WORKDIR (a temporary folder).
import http from 'node:http';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { eventually, fail, sleep } from './support.mjs';

const { TAVRIN_BINARY, REGISTRY_URL, PG_CTL, WORKDIR } = process.env;
if (!TAVRIN_BINARY || !REGISTRY_URL || !PG_CTL || !WORKDIR) {
  console.error('cluster_handover.mjs: TAVRIN_BINARY, REGISTRY_URL, PG_CTL and WORKDIR are required');
  process.exit(2);
}
const WebSocket = (await import('ws')).default;

const FEEDS = 30;
const LEASE_SECONDS = 2;
// Longer than a lease, as in any real setting (30 s leases, polls from 5 minutes).
const POLL_SECONDS = 3;
const KILLS = 3;
// How long a feed may go unpolled over a rolling restart: its interval, up to a second more
// (due times are stored in whole seconds), 2/3 of a lease for a feed moved to an instance that
// asked for it (given up, it is free when its old owner would have stopped counting it as its
// own, and taken at the next refresh), and half a second for a loaded machine.
const UNPOLLED_BOUND_MS = POLL_SECONDS * 1000 + 1000 + Math.ceil(LEASE_SECONDS * 2000 / 3) + 500;

// Feeds f0..f29, three items each to start with; items are added as the cases go.
const names = Array.from({ length: FEEDS }, (_, i) => `f${i}`);
const itemCounts = new Map(names.map((name) => [name, 3]));
// Every request of each feed, by time: the polls.
const requests = new Map(names.map((name) => [name, []]));

const rss = (name) => {
  let items = '';
  for (let i = itemCounts.get(name); i >= 1; i--) {
    const date = new Date(Date.UTC(2023, 2, 1) + i * 60000).toUTCString();
    items += `<item><title>${name}-item-${i}</title><link>https://${name}.example/${i}</link>` +
      `<guid>https://${name}.example/${i}</guid><description>Body ${i}</description>` +
      `<pubDate>${date}</pubDate></item>`;
  }
  return `<?xml version="1.0"?><rss version="2.0"><channel><title>${name}</title>` +
    `<link>https://${name}.example/</link><description>Feed ${name}</description>${items}</channel></rss>`;
};

const feedServer = http.createServer((req, res) => {
  const match = req.url.match(/^\/(f\d+)\.xml$/);
  if (!match || !itemCounts.has(match[1])) {
    res.writeHead(404).end('not found');
    return;
  }
  requests.get(match[1]).push(Date.now());
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(rss(match[1]));
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const feedUrl = (name) => `http://127.0.0.1:${feedServer.address().port}/${name}.xml`;

const logs = new Map();
const children = [];

function startTavrin(n) {
  const dir = path.join(WORKDIR, `tavrin${n}`);
  mkdirSync(dir, { recursive: true });
  const child = spawn(TAVRIN_BINARY, [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, HOST: '127.0.0.1', PORT: '0', SECRET: 'handover secret', REGISTRY_URL,
      FETCH_ADDRESSES: 'any', UPDATES: 'live', POLL_MIN: String(POLL_SECONDS),
      POLL_MAX: String(POLL_SECONDS), LEASE_SECONDS: String(LEASE_SECONDS),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(child);
  logs.set(n, '');
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`tavrin ${n} not listening within 15 s`)), 15000);
    child.stderr.on('data', (chunk) => {
      logs.set(n, logs.get(n) + chunk);
      const match = logs.get(n).match(/listening on .*:(\d+)\n/);
      if (match) {
        clearTimeout(timer);
        resolve({ n, child, port: Number(match[1]), exited });
      }
    });
    exited.then(({ code }) => reject(new Error(`tavrin ${n} exited with ${code}:\n${logs.get(n)}`)));
  });
}

async function register(port, name) {
  const response = await fetch(`http://127.0.0.1:${port}/create?url=${encodeURIComponent(feedUrl(name))}`);
  const body = await response.text();
  const match = body.match(/\npubkey: ([0-9a-f]{64})$/);
  if (response.status !== 200 || !match) fail(`registration of ${name} answered ${response.status}: ${body}`);
  return match[1];
}

// An open subscription to every feed: after EOSE, the items that arrive live, by "fN-item-K".
function subscribe(instance, authors) {
  const sub = { instance, live: [], eose: false, closeCode: null };
  const ws = new WebSocket(`ws://127.0.0.1:${instance.port}/`);
  sub.ws = ws;
  ws.on('open', () => ws.send(JSON.stringify(['REQ', 'all', { authors, kinds: [1] }])));
  ws.on('message', (data) => {
    const message = JSON.parse(data.toString());
    if (message[0] === 'EOSE') sub.eose = true;
    else if (message[0] === 'EVENT' && sub.eose) {
      sub.live.push(message[2].content.match(/f\d+-item-\d+/)?.[0] ?? message[2].content);
    }
  });
  ws.on('close', (code) => { sub.closeCode = code; });
  ws.on('error', () => {});
  return sub;
}

// Feeds whose lease each instance holds (the gauge tavrin_live_feeds).
async function liveFeeds(port) {
  const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
  const match = text.match(/^tavrin_live_feeds (\d+)/m);
  if (!match) fail('no tavrin_live_feeds in /metrics');
  return Number(match[1]);
}

const share = (instances) => Math.ceil(FEEDS / instances);
const slack = (s) => 1 + Math.floor(s / 10);

// Waits until `instances` hold every feed between them, none more than its share and slack.
async function spread(instances, ms) {
  return eventually('leases spread', ms, async () => {
    const held = await Promise.all(instances.map(({ port }) => liveFeeds(port)));
    const sum = held.reduce((a, b) => a + b, 0);
    const bound = share(instances.length) + slack(share(instances.length));
    if (sum !== FEEDS || held.some((count) => count > bound)) {
      fail(`held ${held.join('/')} of ${FEEDS}, bound ${bound} each`);
    }
    return held;
  });
}

// Adds one item to a feed every `everyMs`, round robin; returns the names of what it added.
function addItems(everyMs) {
  const added = [];
  let next = 0;
  const timer = setInterval(() => {
    const name = names[next++ % FEEDS];
    const count = itemCounts.get(name) + 1;
    itemCounts.set(name, count);
    added.push(`${name}-item-${count}`);
  }, everyMs);
  return { added, stop: () => clearInterval(timer) };
}

// Lost and duplicated items of each subscription, against `expected`.
function tally(subs, expected) {
  return subs.map((sub) => {
    const got = new Set(sub.live);
    return {
      lost: expected.filter((item) => !got.has(item)).length,
      duplicated: sub.live.length - got.size,
      extra: [...got].filter((item) => !expected.includes(item)).length,
    };
  });
}

let status = 0;
try {
  let instances = await Promise.all([1, 2, 3].map(startTavrin));
  const authors = [];
  for (const name of names) authors.push(await register(instances[0].port, name));
  let subs = instances.flatMap((instance) => [subscribe(instance, authors), subscribe(instance, authors)]);
  await eventually('every subscriber answered', 20000, () => {
    if (!subs.every((sub) => sub.eose)) fail('not yet');
  });

  // 1. The leases spread, and every feed has been polled by its owner.
  const held = await spread(instances, 30000);
  await eventually('every feed polled', 20000, () => {
    if (names.some((name) => requests.get(name).length < 2)) fail('not yet');
  });
  console.log(`ok: ${FEEDS} feeds over 3 instances held ${held.join('/')} (share ${share(3)}, ` +
    `bound ${share(3) + slack(share(3))})`);

  // 2. Items arrive (10 a second) while PostgreSQL is killed and started again, several times.
  const items = addItems(100);
  await sleep(2000);
  for (let kill = 1; kill <= KILLS; kill++) {
    execFileSync('sh', ['-c', `${PG_CTL} kill`], { stdio: 'inherit' });
    await sleep(1000);
    execFileSync('sh', ['-c', `${PG_CTL} start`], { stdio: 'inherit' });
    // Long enough for every instance's connections to come back.
    await sleep(4000);
  }
  items.stop();
  const expected = items.added;
  await eventually('every item at every subscriber', 60000, () => {
    const counts = tally(subs, expected);
    if (counts.some(({ lost }) => lost > 0)) {
      const missing = expected.filter((item) => !subs[0].live.includes(item));
      fail(`lost per subscriber: ${counts.map(({ lost }) => lost).join(', ')} (at the first: ${missing.slice(0, 12).join(' ')})`);
    }
  });
  // Anything delivered twice would have arrived by now.
  await sleep(2 * POLL_SECONDS * 1000);
  const counts = tally(subs, expected);
  for (const [i, { lost, duplicated, extra }] of counts.entries()) {
    if (lost || duplicated || extra) fail(`subscriber ${i}: ${lost} lost, ${duplicated} twice, ${extra} not added`);
  }
  console.log(`ok: ${expected.length} items while PostgreSQL was killed ${KILLS} times: ` +
    `0 lost and 0 delivered twice at each of ${subs.length} subscribers on 3 instances`);

  // 3. Rolling restart: each instance stopped by SIGTERM, its feeds taken over, then replaced.
  const from = Date.now();
  let n = 4;
  const handovers = [];
  for (let round = 0; round < 3; round++) {
    const [leaving, ...staying] = instances;
    const leavingSubs = subs.filter((sub) => sub.instance === leaving);
    const signalled = Date.now();
    leaving.child.kill('SIGTERM');
    await eventually('the others holding every lease', 10000, async () => {
      const counts = await Promise.all(staying.map(({ port }) => liveFeeds(port)));
      if (counts.reduce((a, b) => a + b, 0) !== FEEDS) fail(`held ${counts.join('/')}`);
    });
    const handover = Date.now() - signalled;
    // Within a refresh of the others (L/4) and a second for a loaded machine, not when the
    // leases would have run out.
    if (handover > LEASE_SECONDS * 250 + 1000) fail(`the others took ${handover} ms to hold its leases`);
    const exit = await leaving.exited;
    if (exit.code !== 0) fail(`instance ${leaving.n} exited with ${exit.code} (${exit.signal}):\n${logs.get(leaving.n)}`);
    await eventually('close 1001 at its clients', 5000, () => {
      if (!leavingSubs.every((sub) => sub.closeCode === 1001)) fail(leavingSubs.map((sub) => sub.closeCode).join(', '));
    });
    handovers.push({ handover, exited: exit.at - signalled });
    const replacement = await startTavrin(n++);
    instances = [...staying, replacement];
    subs = [...subs.filter((sub) => sub.instance !== leaving), subscribe(replacement, authors)];
    await spread(instances, 30000);
  }
  const until = Date.now();
  // The longest time each feed went unpolled over the restarts.
  let longest = 0;
  let longestFeed = '';
  for (const name of names) {
    const times = [from, ...requests.get(name).filter((t) => t > from && t < until), until];
    for (let i = 1; i < times.length; i++) {
      if (times[i] - times[i - 1] > longest) {
        longest = times[i] - times[i - 1];
        longestFeed = name;
      }
    }
  }
  const bound = UNPOLLED_BOUND_MS;
  console.log(`ok: rolling restart of 3 instances by SIGTERM; leases held by the others ` +
    `${handovers.map(({ handover }) => handover).join(', ')} ms after the signal (lease ${LEASE_SECONDS} s, ` +
    `refresh every ${LEASE_SECONDS * 250} ms), exits 0 after ${handovers.map(({ exited }) => exited).join(', ')} ms, ` +
    `clients closed with 1001; longest unpolled ${longest} ms (${longestFeed}; interval ${POLL_SECONDS} s, bound ${bound} ms)`);
  if (longest > bound) fail(`feed ${longestFeed} went unpolled for ${longest} ms`);
  for (const sub of subs) sub.ws.terminate();
} catch (error) {
  console.error(error.message);
  for (const [n, log] of logs) console.error(`--- tavrin ${n} log ---\n${log}`);
  status = 1;
} finally {
  for (const child of children) child.kill('SIGKILL');
  feedServer.close();
}
process.exit(status);
