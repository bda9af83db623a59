// Checks a batch of events signed by tavrin (written by nostr_sign_batch) with nostr-tools and
// @noble/curves: every id is the SHA-256 of the serialisation given, every signature verifies,
// the serialisation reads back as the event's fields, and where the serialisation is NIP-01's
// plain one, nostr-tools computes the same id and accepts the event.
//
// Usage: node e2e/verify_events.mjs [--all-nip01] BATCH.jsonl     Exits non-zero on any mismatch.
// --all-nip01: every line must be one with NIP-01's plain serialisation (a batch signed by it).
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

async function loadPeers() {
  try {
    const tools = await import('nostr-tools/pure');
    const { schnorr } = await import('@noble/curves/secp256k1.js');
    return { ...tools, schnorr };
  } catch (err) {
    console.error(`verify_events: cannot load nostr-tools (${err.message}).`);
    console.error('e2e/node_modules is missing or incomplete: run scripts/setup (npm ci in e2e/).');
    process.exit(1);
  }
}

function check(failures, condition, line, what) {
  if (!condition) failures.push(`line ${line}: ${what}`);
}

async function main() {
  const allNip01 = process.argv[2] === '--all-nip01';
  const file = process.argv[allNip01 ? 3 : 2];
  if (!file) {
    console.error('usage: node e2e/verify_events.mjs BATCH.jsonl');
    process.exit(2);
  }
  const { verifyEvent, getEventHash, schnorr } = await loadPeers();
  const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
  const failures = [];
  let plain = 0;
  lines.forEach((text, index) => {
    const n = index + 1;
    const { nip01, serialized, event } = JSON.parse(text);
    if (allNip01) check(failures, nip01, n, 'not written by the NIP-01 rule');
    const hash = createHash('sha256').update(Buffer.from(serialized, 'utf8')).digest('hex');
    check(failures, hash === event.id, n, `id ${event.id} is not the hash of the serialisation`);
    const hex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
    check(failures, schnorr.verify(hex(event.sig), hex(event.id), hex(event.pubkey)), n,
          'signature does not verify');
    const fields = [0, event.pubkey, event.created_at, event.kind, event.tags, event.content];
    check(failures, isDeepStrictEqual(JSON.parse(serialized), fields), n,
          'serialisation does not read back as the event fields');
    if (nip01) {
      plain += 1;
      check(failures, getEventHash(event) === event.id, n, 'nostr-tools computes another id');
      check(failures, verifyEvent({ ...event }), n, 'nostr-tools rejects the event');
    }
  });
  if (lines.length === 0) failures.push('the batch is empty');
  for (const f of failures) console.error(f);
  console.log(`verify_events: ${lines.length} events, ${plain} with the plain NIP-01 serialisation, ` +
              `${failures.length} failures`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main();
