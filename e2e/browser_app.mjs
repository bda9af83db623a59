// The app page (PAGE=app) in a real browser: Chromium, driven by playwright-core, registers a
// feed through the form, reads its npub, copies it through the copy button (read back from the
// clipboard), decodes the nostr: links with nostr-tools against the key the JSON API gives,
// imports an OPML file through the upload, searches, and shows a feed whose title holds markup
// and script as text. Screenshots of the front page and of an answer, at a phone's width
// (390 px) and a desktop's (1280 px), go to the output folder as app-*.png.
//
//   node e2e/browser_app.mjs [TAVRIN_BINARY] [OUTPUT_DIR]
//
// As e2e/browser.mjs: TAVRIN_BINARY defaults to build/tavrin, OUTPUT_DIR to build/e2e-output
// (or $E2E_OUTPUT); CHROMIUM names the browser. Everything runs on 127.0.0.1, every wait is
// bounded.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { nip19 } from 'nostr-tools';

import { kStepTimeoutMs, launchBrowser, startTavrin } from './browser_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const binary = path.resolve(process.argv[2] ?? process.env.TAVRIN_BINARY ?? `${root}/build/tavrin`);
const outputDir = path.resolve(
  process.argv[3] ?? process.env.E2E_OUTPUT ?? `${root}/build/e2e-output`);
const kWholeTestMs = 110_000;
const kRelay = 'wss://relay.example.test';
const kPhone = { width: 390, height: 844 };
const kDesktop = { width: 1280, height: 900 };

// A title that runs script and loads an image if it is ever written as markup.
const kHostileTitle =
  '<script>window.__injected = 1</script><img src=x onerror="window.__injected = 2"> & more';

function escapeXml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function rss(title) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>${escapeXml(title)}</title><link>http://127.0.0.1/</link>
<description>A feed served to the browser test</description>
<item><title>First note</title><link>http://127.0.0.1/first</link>
<pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item></channel></rss>`;
}

const kFeeds = {
  '/feed.xml': 'Browser test feed',
  '/hostile.xml': kHostileTitle,
  '/one.xml': 'Imported one',
  '/two.xml': 'Imported two: gardening notes',
};

// A local server with the feeds above; any other path is 404.
async function startFeedServer() {
  const server = http.createServer((req, res) => {
    const title = kFeeds[req.url];
    if (title !== undefined) {
      res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
      res.end(rss(title));
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function apiFeed(base, key) {
  const answer = await fetch(`${base}/api/feeds/${key}`, { signal: AbortSignal.timeout(kStepTimeoutMs) });
  assert.equal(answer.status, 200, `GET /api/feeds/${key}`);
  return answer.json();
}

async function screenshots(page, name) {
  for (const [width, size] of [['phone', kPhone], ['desktop', kDesktop]]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(outputDir, `app-${name}-${width}.png`), fullPage: true });
  }
}

// Registers `url` through the front page's form; resolves once the answer page is there.
async function registerThroughForm(page, base, url) {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.fill('form.register input[name="url"]', url);
  await Promise.all([page.waitForURL(/\/register\?/), page.click('form.register button')]);
}

async function checkFrontPage(page, base) {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  assert.equal(await page.title(), 'tavrin');
  assert.equal(await page.textContent('#relay-address'), kRelay);
  assert.equal(await page.locator('form.register').getAttribute('action'), '/register');
  assert.equal(await page.locator('form.import').getAttribute('enctype'), 'multipart/form-data');
  assert.equal(await page.locator('form.search').getAttribute('action'), '/search');
  // The style sheet applied: our own CSS reached the page through its policy.
  const background = await page.evaluate(() => getComputedStyle(document.querySelector('section#relay')).borderRadius);
  assert.notEqual(background, '0px', 'app.css did not apply');
}

async function checkAnswer(page, base, feedUrl) {
  assert.equal(await page.textContent('#feed-title'), kFeeds[new URL(feedUrl).pathname]);
  const npub = (await page.textContent('#npub')).trim();
  const record = await apiFeed(base, npub);
  assert.equal(record.url, feedUrl);
  assert.equal(record.npub, npub);
  assert.equal(await page.textContent('#hex'), record.pubkey);
  assert.equal(await page.textContent('#nip05'), `${record.name}@relay.example.test`);
  assert.equal(await page.textContent('#relay-address'), kRelay);

  // The nostr: links open a client with this feed's key (and this relay as hint).
  const npubLink = await page.getAttribute('#open-npub', 'href');
  assert.ok(npubLink.startsWith('nostr:'), npubLink);
  const decodedNpub = nip19.decode(npubLink.slice('nostr:'.length));
  assert.deepEqual(decodedNpub, { type: 'npub', data: record.pubkey });
  const nprofileLink = await page.getAttribute('#open-nprofile', 'href');
  assert.ok(nprofileLink.startsWith('nostr:'), nprofileLink);
  const decodedProfile = nip19.decode(nprofileLink.slice('nostr:'.length));
  assert.equal(decodedProfile.type, 'nprofile');
  assert.deepEqual(decodedProfile.data, { pubkey: record.pubkey, relays: [kRelay] });
  assert.equal(nprofileLink.slice('nostr:'.length), record.nprofile);

  // The copy button puts the npub on the clipboard.
  const copy = page.locator('#npub + button.copy');
  await copy.click();
  await page.waitForFunction(() => document.querySelector('#npub + button.copy').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), npub);
  return record;
}

async function checkHostileTitle(page, base, feedServer) {
  const url = `http://127.0.0.1:${feedServer.address().port}/hostile.xml`;
  await registerThroughForm(page, base, url);
  assert.equal(await page.textContent('#feed-title'), kHostileTitle);
  await page.goto(`${base}/`, { waitUntil: 'load' });
  const titles = await page.$$eval('li.feed .title', (links) => links.map((a) => a.textContent));
  assert.ok(titles.includes(kHostileTitle), JSON.stringify(titles));
  await page.goto(`${base}/search?q=${encodeURIComponent('<script>')}`, { waitUntil: 'load' });
  assert.equal(await page.locator('li.feed').count(), 1);
  assert.equal(await page.locator('main img').count(), 0, 'the title became an image');
  assert.equal(await page.locator('main script').count(), 0, 'the title became a script');
  assert.equal(await page.evaluate(() => window.__injected), undefined, 'the title ran');
}

async function checkImport(page, base, feedServer) {
  const at = (p) => `http://127.0.0.1:${feedServer.address().port}${p}`;
  const opml = `<?xml version="1.0"?><opml version="2.0"><head><title>subs</title></head><body>
<outline text="one" xmlUrl="${at('/one.xml')}"/><outline text="two" xmlUrl="${at('/two.xml')}"/>
<outline text="gone" xmlUrl="${at('/gone.xml')}"/></body></opml>`;
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.setInputFiles('#opml', { name: 'subs.opml', mimeType: 'text/x-opml',
                                      buffer: Buffer.from(opml) });
  await Promise.all([page.waitForURL(/\/import$/), page.click('form.import button')]);
  assert.equal(await page.textContent('#import-summary'), '2 of 3 feeds registered.');
  const entries = await page.$$eval('ul.results li', (items) => items.map((li) => ({
    title: li.querySelector('.title')?.textContent ?? null,
    url: li.querySelector('.url').textContent,
    cause: li.querySelector('.cause')?.textContent ?? null,
  })));
  assert.deepEqual(entries, [
    { title: 'Imported one', url: at('/one.xml'), cause: null },
    { title: 'Imported two: gardening notes', url: at('/two.xml'), cause: null },
    { title: null, url: at('/gone.xml'), cause: 'http error: 404 Not Found (HTTP 502)' },
  ]);
  return at('/two.xml');
}

async function checkSearch(page, base, wantedUrl) {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.fill('form.search input[name="q"]', 'GARDENING');
  await Promise.all([page.waitForURL(/\/search\?/), page.click('form.search button')]);
  const found = await page.$$eval('li.feed .url', (items) => items.map((span) => span.textContent));
  assert.deepEqual(found, [wantedUrl]);
  const npub = await page.textContent('li.feed code');
  assert.equal((await apiFeed(base, npub)).url, wantedUrl);
}

async function run() {
  mkdirSync(outputDir, { recursive: true });
  const workDir = mkdtempSync(path.join(tmpdir(), 'tavrin-browser-app-'));
  const profileDir = mkdtempSync(path.join(tmpdir(), 'tavrin-chromium-app-'));
  const feedServer = await startFeedServer();
  const feedUrl = `http://127.0.0.1:${feedServer.address().port}/feed.xml`;
  const tavrin = startTavrin(binary, workDir, { PAGE: 'app', PUBLIC_URL: 'https://relay.example.test' });
  let context;
  try {
    const base = await tavrin.ready;
    context = await launchBrowser(profileDir, { viewport: kDesktop });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(kStepTimeoutMs);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(message.text());
    });
    page.on('response', (response) => {
      if (response.status() >= 400 && !/\/(register|import)/.test(response.url())) {
        errors.push(`${response.status()} ${response.url()}`);
      }
    });

    await checkFrontPage(page, base);
    await registerThroughForm(page, base, feedUrl);
    const record = await checkAnswer(page, base, feedUrl);
    await screenshots(page, 'answer');
    await page.setViewportSize(kDesktop);

    await checkHostileTitle(page, base, feedServer);
    const gardening = await checkImport(page, base, feedServer);
    await checkSearch(page, base, gardening);

    await page.goto(`${base}/`, { waitUntil: 'load' });
    await screenshots(page, 'front');
    // Nothing the page loaded broke its policy or threw.
    assert.deepEqual(errors, []);
    console.log(`browser app: registered ${feedUrl} as ${record.npub}; screenshots in ${outputDir}`);
  } finally {
    await context?.close().catch(() => {});
    tavrin.child.kill('SIGKILL');
    feedServer.close();
    rmSync(workDir, { recursive: true, force: true });
    rmSync(profileDir, { recursive: true, force: true });
  }
}

const deadline = setTimeout(() => {
  console.error(`browser app: no result after ${kWholeTestMs} ms`);
  process.exit(1);
}, kWholeTestMs);
run().then(() => {
  clearTimeout(deadline);
  process.exit(0);
}, (error) => {
  console.error(`browser app: FAILED: ${error.stack ?? error}`);
  process.exit(1);
});
