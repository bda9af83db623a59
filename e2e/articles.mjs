// Long-form articles (EVENT_MODE=nip01, ARTICLES=on) through real peers: nostr-tools fetches each
// item's article as an addressable event (kind 30023, author, #d) and verifies it, and a Markdown
// parser (marked) renders its content: the rendered HTML keeps every text run and every link of
// the item's HTML, in order, and adds no element that the HTML did not have (text that looks like
// Markdown or HTML stays text).
//
//   node e2e/articles.mjs path/to/tavrin
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { eventsUntilEose, loadClient, startTavrin, withTimeout } from './support.mjs';

const binary = process.argv[2] ?? process.env.TAVRIN_BINARY;
if (!binary) {
  console.error('usage: articles.mjs TAVRIN_BINARY');
  process.exit(2);
}

const { nostr, WebSocket } = await loadClient();
nostr.useWebSocketImplementation(WebSocket);
let marked;
try {
  ({ marked } = await import('marked'));
} catch (error) {
  console.error(`an npm package of e2e/ is missing (npm ci in e2e/): ${error.message}`);
  process.exit(1);
}

// Item contents as real feeds write them (a blog on Medium, release notes, a news site, a
// developer's blog), and a stranger's text that looks like markup.
const contents = [
  '<h4>Using Wild Ingredients in the Kitchen</h4><figure><img alt="" src="https://cdn.example/938/1*C_nV.jpeg" />' +
    '</figure><h4>HEY, YOU! YES, YOU WITH THE EYEBALLS!</h4><p>Food is all around us, if you learn where to look, ' +
    'and <em>how</em> to <strong>prepare</strong> it.</p><figure><img alt="A bed" src="https://cdn.example/a.jpg" />' +
    '<figcaption>GROW, you bastards, GROW!</figcaption></figure>',
  '<p>3.9.0</p><ul><li>add <code>gulp.task</code> alias</li><li>fix: <a href="https://github.com/gulpjs/gulp/issues/1">#1</a>' +
    '</li><li>nested<ol start="3"><li>three</li><li>four</li></ol></li></ul>',
  '<p>Der Bundestag hat am Donnerstag &bdquo;das Gesetz&ldquo; beschlossen. <a href="https://www.heise.de/news/1.html">' +
    'Mehr dazu</a> &amp; <a href="https://www.heise.de/news/2.html?a=1&amp;b=(2)">hier</a>.</p><blockquote><p>Ein Zitat.' +
    '</p><p>Noch eins.</p></blockquote>',
  '<p>Install it:</p><pre><code class="language-sh">npm install --save-exact marked\necho "`x`"\n</code></pre>' +
    '<table><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody><tr><td>a | b</td><td><b>1</b></td></tr>' +
    '<tr><td>c</td><td><a href="https://example.com/c">see c</a></td></tr></tbody></table><hr><p>Line one<br>Line two</p>',
  '<p># not a heading</p><p>- not a list</p><p>1. not a list</p><p>&gt; not a quote</p>' +
    '<p>[click](javascript:alert(1)) ![x](https://evil.example/t.png) *a* _b_ `c` ~~d~~ | e</p>' +
    '<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp;lt; &lt;img src=x onerror=alert(1)&gt;</p>' +
    '<p><a href="javascript:alert(1)">not followed</a> <a href="https://ok.example/)![i](https://evil.example/)">odd</a></p>',
];
const ITEMS = contents.length;
// The rendered HTML may hold only these elements (tables, code and lists come from the source).
const ALLOWED = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'em', 'strong', 'del', 'a', 'img', 'ul', 'ol', 'li',
  'blockquote', 'pre', 'code', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'hr', 'br']);

const cdata = (text) => `<![CDATA[${text.replaceAll(']]>', ']]]]><![CDATA[>')}]]>`;
const rss = () => {
  let items = '';
  contents.forEach((content, i) => {
    items += `<item><title>Article ${i}</title><link>https://blog.example/${i}</link><guid>urn:article:${i}</guid>` +
      `<description>Summary ${i}</description><pubDate>Wed, 0${i + 1} Mar 2023 08:00:00 GMT</pubDate>` +
      `<content:encoded>${cdata(content)}</content:encoded></item>`;
  });
  items += '<item><title>Plain</title><guid>urn:plain</guid><description>no content</description></item>';
  return '<?xml version="1.0"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/">' +
    `<channel><title>Articles</title><link>https://blog.example/</link>${items}</channel></rss>`;
};

function fail(message) {
  throw new Error(message);
}

const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', bdquo: '\u201e', ldquo: '\u201c' };
const decode = (text) => text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
  if (name[0] === '#') {
    return String.fromCodePoint(name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : Number(name.slice(1)));
  }
  return entities[name] ?? whole;
});
const fold = (text) => text.replace(/\s+/g, ' ').trim();

// Text runs (between tags) and link targets of an HTML fragment, in document order.
function readHtml(html) {
  const runs = [];
  const links = [];
  const elements = [];
  for (const part of html.replace(/<(script|style)[\s\S]*?<\/\1>/gi, '').split(/(<[^>]*>)/)) {
    if (part.startsWith('<')) {
      const tag = part.match(/^<\/?([a-z0-9]+)/i);
      if (tag && !part.startsWith('</')) elements.push(tag[1].toLowerCase());
      const href = part.match(/^<a\s[^>]*href="([^"]*)"/i);
      if (href) links.push(decode(href[1]));
      continue;
    }
    const run = fold(decode(part));
    if (run) runs.push(run);
  }
  return { runs, links, elements };
}

const feedServer = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(rss());
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const feedUrl = `http://127.0.0.1:${feedServer.address().port}/feed.xml`;

const workdir = mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-articles-'));
const { child, port } = await startTavrin(binary, workdir, {
  SECRET: 'article secret',
  FETCH_ADDRESSES: 'any', // the feed is served on loopback
  EVENT_MODE: 'nip01',
  ARTICLES: 'on',
});

let relay;
let status = 0;
try {
  const created = await withTimeout(
    fetch(`http://127.0.0.1:${port}/create?url=${encodeURIComponent(feedUrl)}`), 10000, 'create');
  const body = await created.text();
  if (created.status !== 200) fail(`create answered ${created.status}: ${body}`);
  const pubkey = body.match(/pubkey: ([0-9a-f]{64})/)?.[1] ?? fail(`no pubkey in ${body}`);
  relay = await withTimeout(nostr.Relay.connect(`ws://127.0.0.1:${port}`), 10000, 'connect');

  const all = await eventsUntilEose(relay, [{ kinds: [30023], authors: [pubkey] }], { what: 'articles' });
  if (all.length !== ITEMS) fail(`expected ${ITEMS} articles, got ${all.length}`);
  for (let i = 1; i < all.length; i++) {
    if (all[i - 1].created_at < all[i].created_at) fail('articles are not newest first');
  }

  for (let i = 0; i < ITEMS; i++) {
    const d = `urn:article:${i}`;
    const found = await eventsUntilEose(relay, [{ kinds: [30023], authors: [pubkey], '#d': [d] }], { what: d });
    if (found.length !== 1) fail(`${d}: ${found.length} events`);
    const article = found[0];
    if (article.kind !== 30023 || article.pubkey !== pubkey) fail(`${d}: kind ${article.kind} by ${article.pubkey}`);
    if (nostr.getEventHash(article) !== article.id || !nostr.verifyEvent(article)) fail(`${d} does not verify`);
    const tag = (name) => article.tags.find((t) => t[0] === name)?.[1];
    if (tag('d') !== d || tag('title') !== `Article ${i}` || tag('summary') !== `Summary ${i}`) {
      fail(`${d}: tags ${JSON.stringify(article.tags)}`);
    }
    if (tag('published_at') !== String(Date.UTC(2023, 2, i + 1, 8) / 1000)) fail(`${d}: published_at ${tag('published_at')}`);

    const rendered = marked.parse(article.content, { async: false });
    const source = readHtml(contents[i]);
    const out = readHtml(rendered);
    const text = fold(out.runs.join(' '));
    let at = 0;
    for (const run of source.runs) {
      const found = text.indexOf(run, at);
      if (found < 0) fail(`${d}: the text run ${JSON.stringify(run)} is missing from ${JSON.stringify(text)}\n${article.content}`);
      at = found + run.length;
    }
    const followable = source.links.filter((link) => /^(https?|mailto):/i.test(link));
    const renderedLinks = out.links.map((link) => decodeURI(link));
    for (const link of followable) {
      if (!renderedLinks.includes(decodeURI(link))) fail(`${d}: the link ${link} is missing from ${rendered}`);
    }
    if (out.links.length !== followable.length) fail(`${d}: links ${JSON.stringify(out.links)} for ${JSON.stringify(followable)}`);
    for (const element of out.elements) {
      if (!ALLOWED.has(element)) fail(`${d}: rendered a ${element} element: ${rendered}`);
      if (!source.elements.includes(element) && !['p', 'thead', 'tbody', 'code'].includes(element) &&
          !(element === 'strong' && source.elements.includes('b'))) {
        fail(`${d}: the ${element} element is not in the source: ${rendered}`);
      }
    }
  }

  // Each note names its article; the item without content is a note without one.
  const notes = await eventsUntilEose(relay, [{ kinds: [1], authors: [pubkey] }], { what: 'notes' });
  if (notes.length !== ITEMS + 1) fail(`expected ${ITEMS + 1} notes, got ${notes.length}`);
  const named = notes.map((note) => note.tags.find((t) => t[0] === 'a')?.[1]).filter(Boolean).sort();
  const expected = contents.map((_, i) => `30023:${pubkey}:urn:article:${i}`).sort();
  if (JSON.stringify(named) !== JSON.stringify(expected)) fail(`notes name ${JSON.stringify(named)}`);
  console.log(`ok: ${ITEMS} articles fetched by #d, verified and rendered with every text run and link`);
} catch (error) {
  console.error(error.message);
  status = 1;
} finally {
  relay?.close();
  child.kill('SIGKILL');
  feedServer.close();
  rmSync(workdir, { recursive: true, force: true });
}
process.exit(status);
