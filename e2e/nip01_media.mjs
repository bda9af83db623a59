// End-to-end check of the media of nip01 notes as clients render them: a podcast, a video
// channel, a blog and a JSON Feed, each served here and registered. nostr-tools parses each
// note's content (NIP-27), which must give the feed's image, audio and video URLs as media of
// their kind, each with a NIP-92 imeta tag naming the same URL and a MIME type of that kind;
// the blog's relative image resolves against its channel link, its categories give NIP-24 "t"
// tags, the profile has a name, no empty picture and "bot": true, and the Rust SDK accepts
// every event (the podcast's episode is dated 1969, which counts as undated).
//
//   node e2e/nip01_media.mjs path/to/tavrin
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { EOSE_SECONDS, eventsUntilEose, loadClient, startTavrin, withTimeout } from './support.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: nip01_media.mjs TAVRIN_BINARY');
  process.exit(2);
}
const { nostr, WebSocket } = await loadClient({ nip27: 'nostr-tools/nip27' });
nostr.useWebSocketImplementation(WebSocket);
let sdk;
try {
  sdk = await import('@rust-nostr/nostr-sdk');
} catch (error) {
  console.error(`an npm package of e2e/ is missing (npm ci in e2e/): ${error.message}`);
  process.exit(1);
}
globalThis.WebSocket ??= WebSocket;

const rss = (channel) => '<?xml version="1.0"?><rss version="2.0" ' +
  'xmlns:media="http://search.yahoo.com/mrss/" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" ' +
  `xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel>${channel}</channel></rss>`;

// Each feed with the media its note must show: [kind, URL, MIME type].
const feeds = {
  '/podcast.xml': {
    body: rss('<title>Pod</title><link>https://pod.example/</link><item><title>Episode 7</title>' +
      '<description>&lt;p&gt;We talk.&lt;/p&gt;</description><link>https://pod.example/7</link>' +
      // A date before 1970, which a negative created_at would make clients reject.
      '<pubDate>Thu, 13 Feb 1969 23:32:54 -0330</pubDate>' +
      '<enclosure url="https://cdn.pod.example/7.mp3" length="4242" type="audio/mpeg"/>' +
      '<itunes:image href="https://cdn.pod.example/7.jpg"/></item>'),
    media: [['image', 'https://cdn.pod.example/7.jpg', 'image/jpeg'],
      ['audio', 'https://cdn.pod.example/7.mp3', 'audio/mpeg']],
  },
  '/videos.xml': {
    body: '<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom" ' +
      'xmlns:media="http://search.yahoo.com/mrss/"><title>Channel</title><entry><id>v1</id>' +
      '<title>Launch</title><link rel="alternate" href="https://video.example/watch?v=1"/>' +
      '<media:group><media:title>Launch day</media:title><media:content ' +
      'url="https://video.example/v/1.mp4" type="video/mp4" width="1280" height="720"/>' +
      '<media:thumbnail url="https://img.video.example/1/hq.jpg" width="480" height="360"/>' +
      '</media:group></entry></feed>',
    media: [['image', 'https://img.video.example/1/hq.jpg', 'image/jpeg'],
      ['video', 'https://video.example/v/1.mp4', 'video/mp4']],
  },
  '/blog.xml': {
    body: rss('<title>Blog</title><link>https://blog.example/posts/</link><item><title>Post</title>' +
      '<category>Open Source</category><category>C++</category>' +
      '<content:encoded><![CDATA[<p>Intro</p><p><img src="img/a.png" alt="A diagram"></p>]]>' +
      '</content:encoded><link>2024/post</link></item>'),
    media: [['image', 'https://blog.example/posts/img/a.png', 'image/png']],
    hashtags: ['opensource', 'c'],
  },
  '/feed.json': {
    body: JSON.stringify({ version: 'https://jsonfeed.org/version/1.1', title: 'Songs',
      items: [{ id: '1', title: 'Song', url: 'https://json.example/1',
        image: 'https://json.example/1.webp',
        attachments: [{ url: 'https://json.example/1.ogg', mime_type: 'audio/ogg', size_in_bytes: 77 }] }] }),
    media: [['image', 'https://json.example/1.webp', 'image/webp'],
      ['audio', 'https://json.example/1.ogg', 'audio/ogg']],
  },
};

const feedServer = http.createServer((req, res) => {
  const feed = feeds[req.url];
  if (!feed) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/xml' });
  res.end(feed.body);
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const feedUrl = (p) => `http://127.0.0.1:${feedServer.address().port}${p}`;

const failures = [];
const expect = (condition, what) => { if (!condition) failures.push(what); };
const imetaFields = (tag) => Object.fromEntries(tag.slice(1).map((f) => [f.slice(0, f.indexOf(' ')), f.slice(f.indexOf(' ') + 1)]));

const workdir = mkdtempSync(path.join(os.tmpdir(), 'tavrin-media-'));
const tavrin = await startTavrin(binary, workdir, {
  SECRET: 'media secret', EVENT_MODE: 'nip01', DB_PATH: path.join(workdir, 'db'),
  REGISTRATIONS_PER_MINUTE: '0', FETCH_ADDRESSES: 'any',
});
try {
  const relay = await withTimeout(nostr.Relay.connect(`ws://127.0.0.1:${tavrin.port}`), 10000, 'connect');
  await sdk.loadWasmAsync();
  const client = new sdk.Client();
  await client.addRelay(`ws://127.0.0.1:${tavrin.port}`);
  await client.connect();
  for (const [feedPath, feed] of Object.entries(feeds)) {
    const created = await withTimeout(
      fetch(`http://127.0.0.1:${tavrin.port}/create?url=${encodeURIComponent(feedUrl(feedPath))}`), 30000, 'create');
    const pubkey = (await created.text()).match(/pubkey: ([0-9a-f]{64})$/)?.[1];
    if (!pubkey) {
      failures.push(`${feedPath}: did not register`);
      continue;
    }
    const events = await eventsUntilEose(relay, [{ authors: [pubkey] }], { what: feedPath });
    const note = events.find((e) => e.kind === 1);
    const profile = events.find((e) => e.kind === 0);
    expect(note && profile, `${feedPath}: no note or no profile`);
    if (!note || !profile) continue;
    const parsed = [...nostr.nip27.parse(note.content)];
    const imeta = note.tags.filter((t) => t[0] === 'imeta').map(imetaFields);
    for (const [kind, url, type] of feed.media) {
      expect(parsed.some((block) => block.type === kind && block.url === url),
        `${feedPath}: nostr-tools finds no ${kind} ${url} in ${JSON.stringify(note.content)}`);
      const meta = imeta.find((m) => m.url === url);
      expect(meta && meta.m === type, `${feedPath}: imeta of ${url} is ${JSON.stringify(meta)}`);
    }
    expect(imeta.length === feed.media.length, `${feedPath}: ${imeta.length} imeta tags`);
    expect(events.every((e) => e.created_at > 0), `${feedPath}: a created_at before 1970`);
    const hashtags = note.tags.filter((t) => t[0] === 't').map((t) => t[1]);
    expect(JSON.stringify(hashtags) === JSON.stringify(feed.hashtags ?? []),
      `${feedPath}: hashtags ${JSON.stringify(hashtags)}`);
    const metadata = JSON.parse(profile.content);
    expect(metadata.name && metadata.bot === true && metadata.picture !== '',
      `${feedPath}: profile ${profile.content}`);
    const fetched = await client.fetchEvents(new sdk.Filter().authors([sdk.PublicKey.parse(pubkey)]),
      sdk.Duration.fromSecs(EOSE_SECONDS));
    const accepted = fetched.toVec().filter((e) => e.verify()).length;
    expect(accepted === events.length, `${feedPath}: the Rust SDK accepted ${accepted} of ${events.length}`);
  }
  await client.disconnect();
  relay.close();
} catch (error) {
  failures.push(error.stack ?? error.message);
} finally {
  tavrin.child.kill('SIGKILL');
  feedServer.close();
  rmSync(workdir, { recursive: true, force: true });
}
for (const f of failures) console.error(f);
console.log(`nip01 media: ${Object.keys(feeds).length} feeds, ${failures.length} failures`);
process.exit(failures.length === 0 ? 0 : 1);
