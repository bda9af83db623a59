// End-to-end check with a real Nostr client: start tavrin, register a feed served here, subscribe
// to its key with nostr-tools and check that the profile and every note arrive, correctly
// identified and signed, before EOSE.
//
//   node e2e/bridge_subscribe.mjs path/to/tavrin
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { eventsUntilEose, loadClient, startTavrin, withTimeout } from './support.mjs';

const binary = process.argv[2] ?? process.env.TAVRIN_BINARY;
if (!binary) {
  console.error('usage: bridge_subscribe.mjs TAVRIN_BINARY');
  process.exit(2);
}

const { nostr, WebSocket } = await loadClient();
nostr.useWebSocketImplementation(WebSocket);

const ITEMS = 4;
const rss = () => {
  let items = '';
  for (let i = 1; i <= ITEMS; i++) {
    items += `<item><title>Post ${i}</title><link>https://blog.example/${i}</link>` +
      `<description>&lt;p&gt;Body ${i} &amp;amp; more&lt;/p&gt;</description>` +
      `<pubDate>Wed, 0${i} Mar 2023 08:00:00 GMT</pubDate></item>`;
  }
  return `<?xml version="1.0"?><rss version="2.0"><channel><title>E2E Blog</title>` +
    `<link>https://blog.example/</link><description>Testing</description>` +
    `<pubDate>Tue, 28 Feb 2023 08:00:00 GMT</pubDate>${items}</channel></rss>`;
};

function fail(message) {
  throw new Error(message);
}

const feedServer = http.createServer((req, res) => {
  if (req.url === '/feed.xml') {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(rss());
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  }
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const feedUrl = `http://127.0.0.1:${feedServer.address().port}/feed.xml`;

const workdir = mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-'));
const tavrin = await startTavrin(binary, workdir, {
  SECRET: 'end-to-end secret',
  FETCH_ADDRESSES: 'any', // the feed is served on loopback
});
const { child, port } = tavrin;

let relay;
let status = 0;
try {
  const created = await withTimeout(
    fetch(`http://127.0.0.1:${port}/create?url=${encodeURIComponent(feedUrl)}`), 10000, 'create');
  const body = await created.text();
  if (created.status !== 200) fail(`create answered ${created.status}: ${body}`);
  const match = body.match(/^url   : (.*)\npubkey: ([0-9a-f]{64})$/);
  if (!match || match[1] !== feedUrl) fail(`unexpected create body: ${JSON.stringify(body)}`);
  const pubkey = match[2];

  relay = await withTimeout(nostr.Relay.connect(`ws://127.0.0.1:${port}`), 10000, 'connect');
  const events = await eventsUntilEose(relay, [{ authors: [pubkey] }]);

  if (events.length !== 1 + ITEMS) fail(`expected ${1 + ITEMS} events before EOSE, got ${events.length}`);
  for (const event of events) {
    if (event.pubkey !== pubkey) fail(`event ${event.id} has pubkey ${event.pubkey}`);
    if (nostr.getEventHash(event) !== event.id) fail(`event id ${event.id} is not its hash`);
    if (!nostr.verifyEvent(event)) fail(`event ${event.id} does not verify`);
  }
  if (events[0].kind !== 0) fail(`first event is kind ${events[0].kind}, not the profile`);
  const profile = JSON.parse(events[0].content);
  if (profile.name !== 'E2E Blog') fail(`profile name ${profile.name}`);
  if (profile.about !== 'Testing\n\nhttps://blog.example/') fail(`profile about ${profile.about}`);
  const notes = events.slice(1);
  notes.forEach((note, i) => {
    if (note.kind !== 1) fail(`event ${i + 1} is kind ${note.kind}`);
    const expected = `**Post ${i + 1}**\n\nBody ${i + 1} &amp; more\n\nhttps://blog.example/${i + 1}`;
    if (note.content !== expected) fail(`note ${i + 1} content ${JSON.stringify(note.content)}`);
    if (note.created_at !== Date.UTC(2023, 2, i + 1, 8) / 1000) fail(`note ${i + 1} created_at ${note.created_at}`);
  });
  console.log(`ok: profile and ${notes.length} notes verified before EOSE`);
} catch (error) {
  console.error(`${error.message}\n--- tavrin log ---\n${tavrin.log()}`);
  status = 1;
} finally {
  relay?.close();
  child.kill('SIGKILL');
  feedServer.close();
  rmSync(workdir, { recursive: true, force: true });
}
process.exit(status);
