// The public-relay set-up end to end: tavrin behind deploy/nginx/tavrin.conf with a self-signed
// certificate, all on loopback in a temporary folder. A Nostr client registers a feed over
// https, finds it by its NIP-05 name (nip05.queryProfile), and subscribes over wss:// at the
// relay hint it was given; the events must verify.
//
//   node e2e/nginx_wss.mjs path/to/tavrin path/to/deploy/nginx/tavrin.conf
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { eventsUntilEose, loadClient, startTavrin, withTimeout } from './support.mjs';

const [binary, example] = process.argv.slice(2);
if (!binary || !example) {
  console.error('usage: nginx_wss.mjs TAVRIN_BINARY NGINX_EXAMPLE');
  process.exit(2);
}

const { nostr, WebSocket } = await loadClient({ nip05: 'nostr-tools/nip05' });

const DOMAIN = 'relay.test';
const fail = (message) => { throw new Error(message); };
const freePort = () => new Promise((resolve) => {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1', () => { const { port } = probe.address(); probe.close(() => resolve(port)); });
});

const work = mkdtempSync(path.join(os.tmpdir(), 'tavrin-nginx-'));
chmodSync(work, 0o755);  // nginx's workers run as another user
const children = [];
let relay;
let status = 0;
try {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-subj', `/CN=${DOMAIN}`, '-addext', `subjectAltName=DNS:${DOMAIN}`,
    '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore' });
  const ca = readFileSync(path.join(work, 'cert.pem'));

  const feedServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
    res.end('<?xml version="1.0"?><rss version="2.0"><channel><title>Behind TLS</title>' +
      '<link>https://blog.example/</link><description>Proxied</description>' +
      '<item><title>One</title><link>https://blog.example/1</link></item>' +
      '<item><title>Two</title><link>https://blog.example/2</link></item></channel></rss>');
  });
  await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
  children.push({ kill: () => feedServer.close() });
  const feedUrl = `http://127.0.0.1:${feedServer.address().port}/feed.xml`;

  // As deploy/tavrin.service sets it: nginx on this host names the client.
  const tavrin = await startTavrin(binary, work, {
    SECRET: 'tls secret', PUBLIC_URL: `https://${DOMAIN}`, TRUSTED_PROXIES: '127.0.0.1,::1',
    FETCH_ADDRESSES: 'any', // the feed is served on loopback
  });
  children.push(tavrin.child);
  const tavrinPort = tavrin.port;

  // The example as it is, on loopback: our port, our certificate, our tavrin; the plain-HTTP
  // redirect and the IPv6 listeners left out.
  const tlsPort = await freePort();
  let site = readFileSync(example, 'utf8');
  site = site.slice(0, site.indexOf('# Plain HTTP only redirects.'));
  site = site.replace(/^\s*listen \[::\].*\n/gm, '')
    .replace(/listen 443 ssl( http2)?;/, `listen 127.0.0.1:${tlsPort} ssl$1;`)
    .replace(/ssl_certificate .*;/, `ssl_certificate ${path.join(work, 'cert.pem')};`)
    .replace(/ssl_certificate_key .*;/, `ssl_certificate_key ${path.join(work, 'key.pem')};`)
    .replace('server 127.0.0.1:7447;', `server 127.0.0.1:${tavrinPort};`)
    .replace(/server_name .*;/, `server_name ${DOMAIN};`);
  for (const dir of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(path.join(work, dir));
  writeFileSync(path.join(work, 'nginx.conf'), `worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
${site}
}
`);
  for (const dir of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) chmodSync(path.join(work, dir), 0o777);
  const nginx = spawn('nginx', ['-p', work, '-e', path.join(work, 'error.log'), '-c',
    path.join(work, 'nginx.conf'), '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(nginx);
  let nginxLog = '';
  nginx.stderr.on('data', (chunk) => { nginxLog += chunk; });

  // Every request for relay.test goes to our nginx, with its name for TLS.
  const agent = new https.Agent({ ca, servername: DOMAIN });
  const request = (url, { method = 'GET', body, headers = {} } = {}) => new Promise((resolve, reject) => {
    const u = new URL(url);
    if (u.hostname !== DOMAIN) return reject(new Error(`unexpected host in ${url}`));
    const req = https.request({ host: '127.0.0.1', port: tlsPort, path: u.pathname + u.search, method,
                                agent, headers: { host: DOMAIN, ...headers } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: async () => text,
                                    json: async () => JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(body);
  });
  const deadline = Date.now() + 10000;
  for (;;) {
    try { await request(`https://${DOMAIN}/healthz`); break; } catch (error) {
      if (Date.now() > deadline) fail(`nginx did not come up: ${error.message}\n${nginxLog}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  const health = await request(`https://${DOMAIN}/healthz`);
  if (health.status !== 200) fail(`healthz through nginx answered ${health.status}`);
  const directPage = await (await fetch(`http://127.0.0.1:${tavrinPort}/`)).text();
  const proxiedPage = await (await request(`https://${DOMAIN}/`)).text();
  if (proxiedPage !== directPage) fail('the page differs through the proxy');

  const created = await withTimeout(request(`https://${DOMAIN}/api/feeds`, {
    method: 'POST', body: JSON.stringify({ url: feedUrl }), headers: { 'content-type': 'application/json' },
  }), 10000, 'registration');
  const record = await created.json();
  if (created.status !== 201) fail(`registration answered ${created.status}: ${JSON.stringify(record)}`);

  nostr.nip05.useFetchImplementation((url) => request(url));
  const found = await withTimeout(nostr.nip05.queryProfile(`${record.name}@${DOMAIN}`), 10000, 'NIP-05');
  if (!found || found.pubkey !== record.pubkey) fail(`NIP-05 gave ${JSON.stringify(found)} for ${record.name}`);
  if (JSON.stringify(found.relays) !== JSON.stringify([`wss://${DOMAIN}`])) fail(`relay hints ${found.relays}`);

  // The client dials the hint it was given; only the address is ours.
  class LoopbackTls extends WebSocket {
    constructor(url, protocols) {
      const u = new URL(url);
      if (u.hostname !== DOMAIN) throw new Error(`unexpected relay ${url}`);
      super(`wss://127.0.0.1:${tlsPort}${u.pathname}`, protocols, { ca, servername: DOMAIN });
    }
  }
  nostr.useWebSocketImplementation(LoopbackTls);
  relay = await withTimeout(nostr.Relay.connect(found.relays[0]), 10000, 'wss connect');
  const events = await eventsUntilEose(relay, [{ authors: [found.pubkey] }], { what: 'REQ over wss' });
  if (events.map((e) => e.kind).join() !== '0,1,1') fail(`kinds ${events.map((e) => e.kind)}`);
  for (const event of events) {
    if (event.pubkey !== found.pubkey || !nostr.verifyEvent(event)) fail(`event ${event.id} does not verify`);
  }
  if (JSON.parse(events[0].content).name !== 'Behind TLS') fail(`profile ${events[0].content}`);
  console.log(`nginx TLS proxy: registered over https, found ${record.name}@${DOMAIN} by NIP-05, ` +
              `${events.length} verified events over wss`);
} catch (error) {
  console.error(error.message);
  status = 1;
} finally {
  if (relay) relay.close();
  for (const child of children.reverse()) child.kill();
  await new Promise((resolve) => setTimeout(resolve, 100));
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
