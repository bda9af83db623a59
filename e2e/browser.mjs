// The web page in a real browser: Chromium, driven by playwright-core, loads tavrin's page,
// registers a feed served from a local HTTP server through the form, and finds the new row
// after a reload. Screenshots of each step go to the output folder.
//
//   node e2e/browser.mjs [TAVRIN_BINARY] [OUTPUT_DIR]
//
// TAVRIN_BINARY defaults to build/tavrin, OUTPUT_DIR to build/e2e-output (or $E2E_OUTPUT).
// CHROMIUM names the browser; otherwise the first chromium found on PATH. Everything runs on
// 127.0.0.1 and every wait is bounded.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { kStepTimeoutMs, launchBrowser, startTavrin } from './browser_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const binary = path.resolve(process.argv[2] ?? process.env.TAVRIN_BINARY ?? `${root}/build/tavrin`);
const outputDir = path.resolve(
  process.argv[3] ?? process.env.E2E_OUTPUT ?? `${root}/build/e2e-output`);
const kWholeTestMs = 90_000;

const kFeed = `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel>
<title>Browser test feed</title><link>http://127.0.0.1/</link>
<description>A feed served to the browser test</description>
<item><title>First note</title><link>http://127.0.0.1/first</link>
<description>Hello &amp; welcome</description><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>
</channel></rss>`;

// A local server with one feed at /feed.xml.
async function startFeedServer() {
  const server = http.createServer((req, res) => {
    if (req.url === '/feed.xml') {
      res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
      res.end(kFeed);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function checkPage(page, base) {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  assert.equal(await page.title(), 'tavrin');
  assert.equal(await page.textContent('h1'), 'tavrin');
  const form = page.locator('form');
  assert.equal(await form.count(), 1);
  assert.equal(await form.getAttribute('action'), '/create');
  assert.equal((await form.getAttribute('method')).toUpperCase(), 'GET');
  const input = form.locator('input[name="url"]');
  assert.equal(await input.getAttribute('type'), 'url');
  assert.equal((await form.locator('button').textContent()).trim(), 'Get Public Key');
  assert.equal(await page.locator('table').count(), 1);
}

async function tableRows(page) {
  return page.$$eval('table tr', (rows) => rows.map((row) => ({
    key: row.querySelector('code')?.textContent ?? '',
    href: row.querySelector('a')?.getAttribute('href') ?? '',
    text: row.querySelector('a')?.textContent ?? '',
  })));
}

async function run() {
  mkdirSync(outputDir, { recursive: true });
  const workDir = mkdtempSync(path.join(tmpdir(), 'tavrin-browser-'));
  const profileDir = mkdtempSync(path.join(tmpdir(), 'tavrin-chromium-'));
  const feedServer = await startFeedServer();
  const feedUrl = `http://127.0.0.1:${feedServer.address().port}/feed.xml`;
  const tavrin = startTavrin(binary, workDir);
  let context;
  try {
    const base = await tavrin.ready;
    context = await launchBrowser(profileDir);
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(kStepTimeoutMs);

    await checkPage(page, base);
    const before = await tableRows(page);
    assert.ok(!before.some((row) => row.href === feedUrl), 'feed listed before registration');
    await page.screenshot({ path: path.join(outputDir, 'browser-page.png'), fullPage: true });

    await page.fill('form input[name="url"]', feedUrl);
    await Promise.all([page.waitForURL(/\/create\?/), page.click('form button')]);
    const answer = await page.innerText('body');
    const match = /^url {3}: (.*)\npubkey: ([0-9a-f]{64})$/.exec(answer.trim());
    assert.ok(match, `unexpected registration answer: ${JSON.stringify(answer)}`);
    assert.equal(match[1], feedUrl);
    const pubkey = match[2];
    await page.screenshot({ path: path.join(outputDir, 'browser-created.png'), fullPage: true });

    await page.goto(`${base}/`, { waitUntil: 'load' });
    await checkPage(page, base);
    const after = await tableRows(page);
    assert.deepEqual(after.filter((row) => row.key === pubkey),
                     [{ key: pubkey, href: feedUrl, text: feedUrl }]);
    assert.equal(after.length, before.length + 1);
    await page.screenshot({ path: path.join(outputDir, 'browser-listed.png'), fullPage: true });
    console.log(`browser: registered ${feedUrl} as ${pubkey}; screenshots in ${outputDir}`);
  } finally {
    await context?.close().catch(() => {});
    tavrin.child.kill('SIGKILL');
    feedServer.close();
    rmSync(workDir, { recursive: true, force: true });
    rmSync(profileDir, { recursive: true, force: true });
  }
}

const deadline = setTimeout(() => {
  console.error(`browser: no result after ${kWholeTestMs} ms`);
  process.exit(1);
}, kWholeTestMs);
run().then(() => {
  clearTimeout(deadline);
  process.exit(0);
}, (error) => {
  console.error(`browser: FAILED: ${error.stack ?? error}`);
  process.exit(1);
});
