// End-to-end check of PUBLISH_RELAYS against a relay that is not ours (@nostr-relay/core over
// SQLite, target_relay.mjs), two of them on loopback, the second requiring NIP-42: a registered
// feed's profile, relay list and notes become readable there; a new item (UPDATES=live) arrives
// there; the second restarting mid-run loses nothing. Then an outbox-model client (NDK) that
// knows only the feed's npub and an indexer relay holding its relay list finds this relay and
// reads the notes from it. Prints the time from registration to the profile on each target and
// the counts of /metrics.
//
//   node e2e/publish.mjs path/to/tavrin
import http from 'node:http';
import net from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { createHmac } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';

import { eventsUntilEose, loadClient, startTavrin, withTimeout } from './support.mjs';
import { startTargetRelay } from './target_relay.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: publish.mjs TAVRIN_BINARY');
  process.exit(2);
}
const { nostr, WebSocket } = await loadClient({ nip19: 'nostr-tools/nip19' });
nostr.useWebSocketImplementation(WebSocket);
globalThis.WebSocket ??= WebSocket;  // NDK's transport
const { default: NDK } = await import('@nostr-dev-kit/ndk');

const WAIT_MS = 30000;
function fail(message) {
  throw new Error(message);
}

// The feed, with items added as the test goes.
const items = [1, 2, 3, 4].map((n) => ({ n, date: new Date(Date.UTC(2024, 0, n, 10)).toUTCString() }));
let published = 2;
const feedServer = http.createServer((req, res) => {
  const entries = items.slice(0, published).map(({ n, date }) =>
    `<item><title>Post ${n}</title><link>https://blog.example/${n}</link><guid>post-${n}</guid>` +
    `<pubDate>${date}</pubDate><description>Body ${n}</description></item>`).join('');
  res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
  res.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>Published Blog</title>` +
          `<link>https://blog.example/</link><description>Testing</description>${entries}</channel></rss>`);
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const feedUrl = `http://127.0.0.1:${feedServer.address().port}/feed.xml`;

// PUBLIC_URL must name the port before tavrin starts.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const SECRET = 'publish-e2e';
const workdir = mkdtempSync(path.join(os.tmpdir(), 'tavrin-publish-'));
const plain = await startTargetRelay({ file: path.join(workdir, 'plain.db') });
let authed = await startTargetRelay({ file: path.join(workdir, 'authed.db'), auth: true });
const authedPort = authed.port;
const indexer = await startTargetRelay({ file: path.join(workdir, 'indexer.db') });
const port = await freePort();
const ours = `ws://127.0.0.1:${port}`;
const tavrin = await startTavrin(binary, workdir, {
  SECRET,
  DB_PATH: path.join(workdir, 'db'),
  PORT: String(port),
  PUBLIC_URL: `http://127.0.0.1:${port}`,
  EVENT_MODE: 'nip01',
  FETCH_ADDRESSES: 'any',
  UPDATES: 'live',
  POLL_MIN: '1',
  POLL_MAX: '1',
  PUBLISH_RELAYS: `${plain.url},${authed.url}`,
  PUBLISH_RETRY_MAX: '1',
});

// Asks `url` for `filter` until `check(events)` holds; the events then.
async function readUntil(url, filter, check, what) {
  const deadline = Date.now() + WAIT_MS;
  let last = [];
  while (Date.now() < deadline) {
    let relay;
    try {
      relay = await withTimeout(nostr.Relay.connect(url), 5000, `connect ${url}`);
      last = await eventsUntilEose(relay, [filter], { seconds: 10, what });
      if (check(last)) return last;
    } catch {
      // the relay restarting; asked again
    } finally {
      relay?.close();
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  fail(`${what}: not there within ${WAIT_MS} ms (last answer: ${last.length} events)`);
}

const hasNote = (n) => (events) => events.some((e) => e.content.includes(`Body ${n}`));

let status = 0;
try {
  // The feed's key follows from SECRET and its URL, so the targets can be watched for its
  // profile before it is registered: the time to it is then the publishing's, not the polling's.
  const expectedKey = nostr.getPublicKey(createHmac('sha256', SECRET).update(feedUrl).digest());
  const watchers = [];
  const arrivals = await Promise.all([plain, authed].map(async (target) => {
    const relay = await withTimeout(nostr.Relay.connect(target.url), 5000, `connect ${target.url}`);
    watchers.push(relay);
    // Wrapped, or the await of the connection would wait for the arrival too.
    return { arrived: new Promise((resolve) => {
      relay.subscribe([{ kinds: [0], authors: [expectedKey] }], {
        eoseTimeout: WAIT_MS * 2,
        onevent: () => resolve(Date.now()),
      });
    }) };
  }));
  const registeredAt = Date.now();
  const created = await withTimeout(fetch(`http://127.0.0.1:${port}/api/feeds`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ url: feedUrl }),
  }), 10000, 'register');
  const registration = await created.json();
  const answeredIn = Date.now() - registeredAt;
  if (created.status !== 200 && created.status !== 201) fail(`register answered ${created.status}`);
  const { pubkey, npub, name } = registration;
  if (pubkey !== expectedKey) fail(`registered as ${pubkey}, not ${expectedKey}`);
  const [plainAt, authedAt] = await withTimeout(Promise.all(arrivals.map((a) => a.arrived)), WAIT_MS, 'the profile on the targets');
  for (const relay of watchers) relay.close();
  console.log(`registration answered in ${answeredIn} ms; profile on the plain target ` +
              `${plainAt - registeredAt} ms, on the NIP-42 target ${authedAt - registeredAt} ms after it was asked for`);
  // The same events as this relay answers, byte for byte in what they sign.
  const own = await readUntil(ours, { kinds: [0, 1, 10002], authors: [pubkey] }, (e) => e.length === 4, 'own answer');
  const ownIds = own.map((e) => e.id).sort();
  const relayList = own.find((e) => e.kind === 10002);
  const listed = relayList.tags.filter((t) => t[0] === 'r').map((t) => t[1]);
  if (JSON.stringify(listed) !== JSON.stringify([ours, plain.url, authed.url])) {
    fail(`relay list names ${JSON.stringify(listed)}`);
  }
  for (const target of [plain, authed]) {
    const there = await readUntil(target.url, { authors: [pubkey] }, (e) => e.length === 4, `all on ${target.url}`);
    for (const event of there) if (!nostr.verifyEvent(event)) fail(`event ${event.id} does not verify`);
    if (JSON.stringify(there.map((e) => e.id).sort()) !== JSON.stringify(ownIds)) {
      fail(`${target.url} holds other events than this relay answers`);
    }
  }
  const authKey = tavrin.log().match(/AUTH as ([0-9a-f]{64})/)?.[1];
  if (!authKey || !authed.authed.has(authKey)) fail(`the NIP-42 relay saw no AUTH of ${authKey}`);
  const nip05 = await (await fetch(`http://127.0.0.1:${port}/.well-known/nostr.json?name=${name}`)).json();
  if (JSON.stringify(nip05.relays[pubkey]) !== JSON.stringify(listed)) {
    fail(`NIP-05 relays ${JSON.stringify(nip05.relays)}`);
  }
  console.log('ok: profile, relay list and notes on both targets; NIP-05 names the same relays');

  // A new item, live.
  published = 3;
  await Promise.all([plain, authed].map((t) =>
    readUntil(t.url, { kinds: [1], authors: [pubkey] }, hasNote(3), `new item on ${t.url}`)));
  console.log('ok: a new item reached both targets');

  // The NIP-42 target goes away while an item appears, and comes back on the same port.
  await authed.close();
  published = 4;
  await readUntil(plain.url, { kinds: [1], authors: [pubkey] }, hasNote(4), 'item 4 on the plain target');
  authed = await startTargetRelay({ file: path.join(workdir, 'authed.db'), port: authedPort, auth: true });
  const after = await readUntil(authed.url, { kinds: [1], authors: [pubkey] }, hasNote(4), 'item 4 after the restart');
  for (const n of [1, 2, 3, 4]) if (!hasNote(n)(after)) fail(`note ${n} missing after the restart`);
  console.log('ok: the restarted target lost nothing');

  const metrics = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
  const counts = metrics.split('\n').filter((l) => l.startsWith('tavrin_publish_'));
  console.log(counts.join('\n'));
  for (const target of [plain.url, authed.url]) {
    const count = (name) => Number(metrics.match(new RegExp(`${name}\\{target="${target}"\\} (\\d+)`))?.[1]);
    if (!(count('tavrin_publish_accepted_total') >= 6)) fail(`${target}: accepted ${count('tavrin_publish_accepted_total')}`);
    if (count('tavrin_publish_rejected_total') !== 0) fail(`${target}: rejected events`);
  }

  // Outbox model: the client knows the npub and an indexer that holds only the relay list. The
  // targets are gone, so the notes can come from this relay alone.
  const toIndexer = await nostr.Relay.connect(indexer.url);
  await toIndexer.publish(relayList);
  toIndexer.close();
  await plain.close();
  await authed.close();
  authed = null;
  const ndk = new NDK({ explicitRelayUrls: [indexer.url], outboxRelayUrls: [indexer.url], enableOutboxModel: true });
  await withTimeout(ndk.connect(5000), 10000, 'NDK connect');
  const author = nostr.nip19.decode(npub).data;
  // What an outbox client does when it meets a new author: look up its relay list.
  await withTimeout(ndk.outboxTracker.trackUsers([author]), WAIT_MS, 'NDK relay list lookup');
  // The targets are unreachable, so NDK never hears all EOSEs: the notes it reads are counted
  // as they come, each with the relay it came from.
  const fromUs = new Set();
  const seen = new Set();
  await withTimeout(new Promise((resolve) => {
    const sub = ndk.subscribe({ kinds: [1], authors: [author] }, { closeOnEose: false });
    sub.on('event', (event, relay) => {
      seen.add(event.id);
      if (relay?.url?.replace(/\/$/, '') === ours) fromUs.add(event.id);
      if (fromUs.size === 4) {
        sub.stop();
        resolve();
      }
    });
  }), WAIT_MS, `NDK outbox read of 4 notes from ${ours}`);
  console.log('ok: NDK\'s outbox model found this relay from the npub and read the notes');
} catch (error) {
  console.error(`${error.stack}\n--- tavrin log ---\n${tavrin.log()}`);
  status = 1;
} finally {
  tavrin.child.kill('SIGKILL');
  await Promise.allSettled([plain.close(), authed?.close(), indexer.close()]);
  feedServer.close();
  rmSync(workdir, { recursive: true, force: true });
}
process.exit(status);
