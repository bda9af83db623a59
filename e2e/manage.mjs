// End-to-end check of relay management with a real client library's NIP-98 signing: nostr-tools'
// getToken authorises banpubkey and listbannedpubkeys against tavrin, a token of a key that is
// not an admin is refused with 401, and scripts/manage (the README's example) makes the same
// calls.
//
//   node e2e/manage.mjs path/to/tavrin
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startTavrin, withTimeout } from './support.mjs';

const binary = process.argv[2] ?? process.env.TAVRIN_BINARY;
if (!binary) {
  console.error('usage: manage.mjs TAVRIN_BINARY');
  process.exit(2);
}
const { finalizeEvent, generateSecretKey, getPublicKey } = await import('nostr-tools/pure');
const { getToken } = await import('nostr-tools/nip98');
const { bytesToHex } = await import('nostr-tools/utils');

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const admin = generateSecretKey();
const stranger = generateSecretKey();
const banned = getPublicKey(generateSecretKey());

async function call(url, key, method, params) {
  const payload = { method, params };
  const token = await getToken(url, 'POST', (event) => finalizeEvent(event, key), true, payload);
  const answer = await withTimeout(fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/nostr+json+rpc', Authorization: token },
    body: JSON.stringify(payload),
  }), 10000, method);
  return { status: answer.status, json: await answer.json() };
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'tavrin-manage-'));
const tavrin = await startTavrin(binary, dir, {
  SECRET: 'e2e-manage',
  ADMIN_PUBKEYS: getPublicKey(admin),
});
try {
  const url = `http://127.0.0.1:${tavrin.port}/`;
  const refused = await call(url, stranger, 'banpubkey', [banned, 'spam']);
  check(refused.status === 401, `a stranger's call: ${refused.status} ${JSON.stringify(refused.json)}`);

  const ban = await call(url, admin, 'banpubkey', [banned, 'spam']);
  check(ban.status === 200 && ban.json.result === true, `banpubkey: ${JSON.stringify(ban.json)}`);
  const list = await call(url, admin, 'listbannedpubkeys', []);
  check(JSON.stringify(list.json.result) === JSON.stringify([{ pubkey: banned, reason: 'spam' }]),
    `listbannedpubkeys: ${JSON.stringify(list.json)}`);

  // The README's script: one call, the key in the environment.
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'scripts', 'manage');
  const run = promisify(execFile);
  const env = { PATH: process.env.PATH, ADMIN_SECRET_KEY: bytesToHex(admin) };
  await run(process.execPath, [script, url, 'unbanpubkey', banned], { env, timeout: 10000 });
  const { stdout } = await run(process.execPath, [script, url, 'listbannedpubkeys'],
    { env, timeout: 10000 });
  check(stdout.trim() === '{"result":[]}', `scripts/manage listbannedpubkeys: ${stdout}`);
  console.log('relay management through nostr-tools NIP-98: ok');
} finally {
  tavrin.child.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
