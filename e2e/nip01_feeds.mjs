// End-to-end check of EVENT_MODE=nip01 with real clients: every document of the shared feed
// corpus is served here and registered; every event the relay sends for it must be accepted by
// nostr-tools, NDK and the Rust SDK (compiled to WebAssembly: it parses and verifies each one;
// no exceptions), and its id must be the same on a second REQ and after a restart; the same
// again with ARTICLES=on, whose long-form articles join the notes. The Rust SDK's client also
// fetches one registered feed in both modes, and in nip01 mode must accept every event sent.
//
//   node e2e/nip01_feeds.mjs path/to/tavrin path/to/feeds-directory
import http from 'node:http';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { EOSE_SECONDS, eventsUntilEose, startTavrin, withTimeout } from './support.mjs';

const [binary, corpus] = process.argv.slice(2);
if (!binary || !corpus) {
  console.error('usage: nip01_feeds.mjs TAVRIN_BINARY FEEDS_DIRECTORY');
  process.exit(2);
}

let nostr;
let WebSocket;
let sdk;
let ndk;
try {
  nostr = { ...(await import('nostr-tools/pure')), ...(await import('nostr-tools/relay')) };
  WebSocket = (await import('ws')).default;
  sdk = await import('@rust-nostr/nostr-sdk');
  ndk = await import('@nostr-dev-kit/ndk');
} catch (error) {
  console.error(`an npm package of e2e/ is missing (npm ci in e2e/): ${error.message}`);
  process.exit(1);
}
nostr.useWebSocketImplementation(WebSocket);
globalThis.WebSocket ??= WebSocket;  // the SDK's transport

function documents(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) found.push(...documents(full));
    else if (!/(^|\/)(LICENSE|SOURCE_COMMIT|README)/.test(full)) found.push(full);
  }
  return found.sort();
}

const files = documents(corpus);
const feedServer = http.createServer((req, res) => {
  const index = Number(req.url.slice(1).split('.')[0]);
  if (!Number.isInteger(index) || !files[index]) {
    res.writeHead(404).end();
    return;
  }
  // A feed type, so that discovery takes the document itself; the reader detects the format.
  res.writeHead(200, { 'Content-Type': 'application/xml' });
  res.end(readFileSync(files[index]));
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const docUrl = (i) => `http://127.0.0.1:${feedServer.address().port}/${i}.feed`;

const workdir = mkdtempSync(path.join(os.tmpdir(), 'tavrin-nip01-'));

function startInMode(mode, extra = {}) {
  const name = [mode, ...Object.values(extra)].join('-');
  return startTavrin(binary, workdir, {
    ...extra,
    SECRET: 'nip01 secret', EVENT_MODE: mode, DB_PATH: path.join(workdir, `db-${name}`),
    // The whole corpus is registered from loopback at once.
    REGISTRATIONS_PER_MINUTE: '0',
    FETCH_ADDRESSES: 'any',
  });
}

async function register(port, url) {
  const created = await withTimeout(
    fetch(`http://127.0.0.1:${port}/create?url=${encodeURIComponent(url)}`), 30000, `create ${url}`);
  const body = await created.text();
  const match = body.match(/pubkey: ([0-9a-f]{64})$/);
  return created.status === 200 && match ? match[1] : null;
}

// The slowest REQ to its EOSE, in milliseconds: how far a run stayed from the bound.
let slowestReq = 0;
async function req(relay, pubkey) {
  const started = Date.now();
  const events = await eventsUntilEose(relay, [{ authors: [pubkey] }], {
    what: `REQ for ${pubkey}`,
    verifyEvent: () => true,  // checked below, so a failure is reported rather than dropped
  });
  slowestReq = Math.max(slowestReq, Date.now() - started);
  return events;
}

const connect = (port) => withTimeout(nostr.Relay.connect(`ws://127.0.0.1:${port}`), 10000, 'connect');

const failures = [];
const ids = (events) => events.map((e) => e.id).sort().join(',');

// NDK's own checks: the event's shape, its id from NDK's serialisation, its signature.
function ndkAccepts(event) {
  const e = new ndk.NDKEvent(undefined, { ...event });
  return e.validate() && e.getEventHash() === event.id && e.verifySignature(false) === true;
}

// The Rust SDK's parse (which refuses, say, a negative created_at) and verification.
function sdkAccepts(event) {
  try {
    return sdk.Event.fromJson(JSON.stringify(event)).verify();
  } catch {
    return false;
  }
}

function checkEvent(file, event) {
  if (!nostr.verifyEvent({ ...event })) failures.push(`${file}: event ${event.id} does not verify`);
  if (!ndkAccepts(event)) failures.push(`${file}: NDK rejects event ${event.id}`);
  if (!sdkAccepts(event)) failures.push(`${file}: the Rust SDK rejects event ${event.id}`);
}

async function allFeedsVerifyAndStayStable(extra = {}) {
  const label = ['nip01', ...Object.entries(extra).map(([k, v]) => `${k}=${v}`)].join(' ');
  let tavrin = await startInMode('nip01', extra);
  const feeds = [];
  for (let i = 0; i < files.length; i++) {
    const pubkey = await register(tavrin.port, docUrl(i));
    if (pubkey) feeds.push({ file: path.relative(corpus, files[i]), pubkey });
  }
  let relay = await connect(tavrin.port);
  let total = 0;
  let articles = 0;
  const first = new Map();
  for (const feed of feeds) {
    const events = await req(relay, feed.pubkey);
    total += events.length;
    for (const event of events) {
      checkEvent(feed.file, event);
      if (event.kind === 30023) articles++;
    }
    const again = await req(relay, feed.pubkey);
    if (ids(again) !== ids(events)) failures.push(`${feed.file}: ids differ on a second REQ`);
    first.set(feed.pubkey, ids(events));
  }
  relay.close();
  tavrin.child.kill('SIGKILL');
  tavrin = await startInMode('nip01', extra);
  relay = await connect(tavrin.port);
  for (const feed of feeds) {
    if (ids(await req(relay, feed.pubkey)) !== first.get(feed.pubkey)) {
      failures.push(`${feed.file}: ids differ after a restart`);
    }
  }
  relay.close();
  tavrin.child.kill('SIGKILL');
  if (feeds.length === 0) failures.push('no document of the corpus registered');
  if (extra.ARTICLES === 'on' && articles === 0) failures.push('ARTICLES=on: no article served');
  console.log(`${label}: ${feeds.length} of ${files.length} documents registered, ${total} events ` +
              `(${articles} articles) accepted by nostr-tools, NDK and the Rust SDK; ` +
              `slowest REQ ${slowestReq} ms (bound ${EOSE_SECONDS} s)`);
}

// The events the SDK's client fetches for `filter`. fetchEvents ends at EOSE or, without an
// error, at its timeout with what came so far; a fetch that took the whole timeout is therefore
// reported as the missing EOSE it is, never as a short answer.
async function sdkEventsUntilEose(client, filter, what) {
  const started = Date.now();
  const fetched = await client.fetchEvents(filter, sdk.Duration.fromSecs(EOSE_SECONDS));
  if (Date.now() - started >= EOSE_SECONDS * 1000) {
    throw new Error(`no EOSE within ${EOSE_SECONDS} s: rust sdk, ${what}`);
  }
  return fetched.toVec();
}

// The Rust SDK fetches the profile and notes of one registered feed; returns what it accepted
// beside what the relay sent (as nostr-tools saw it, unverified).
async function rustSdkFetch(mode) {
  const tavrin = await startInMode(mode);
  try {
    const index = files.findIndex((f) => f.endsWith('rss-parser/input/heise.atom'));
    const pubkey = await register(tavrin.port, docUrl(index >= 0 ? index : 0));
    if (!pubkey) throw new Error(`${mode}: the feed did not register`);
    const relay = await connect(tavrin.port);
    const sent = await req(relay, pubkey);
    relay.close();
    await sdk.loadWasmAsync();
    const client = new sdk.Client();
    await client.addRelay(`ws://127.0.0.1:${tavrin.port}`);
    await client.connect();
    const filter = new sdk.Filter().authors([sdk.PublicKey.parse(pubkey)]);
    const fetched = await sdkEventsUntilEose(client, filter, mode);
    const accepted = fetched.filter((e) => e.verify());
    await client.disconnect();
    console.log(`rust sdk, ${mode}: ${accepted.length} of ${sent.length} events accepted`);
    if (accepted.length === 0) failures.push(`${mode}: the Rust SDK accepted no event`);
    if (mode === 'nip01' && accepted.length !== sent.length) {
      failures.push(`nip01: the Rust SDK accepted ${accepted.length} of ${sent.length} events`);
    }
  } finally {
    tavrin.child.kill('SIGKILL');
  }
}

let status = 0;
try {
  await sdk.loadWasmAsync();
  await allFeedsVerifyAndStayStable();
  await allFeedsVerifyAndStayStable({ ARTICLES: 'on' });
  await rustSdkFetch('classic');
  await rustSdkFetch('nip01');
} catch (error) {
  failures.push(error.stack ?? error.message);
} finally {
  feedServer.close();
  rmSync(workdir, { recursive: true, force: true });
}
for (const f of failures.slice(0, 40)) console.error(f);
if (failures.length > 0) status = 1;
console.log(`${failures.length} failures`);
process.exit(status);
