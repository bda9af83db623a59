// Helpers shared by the end-to-end scripts: loading the client, bounded waits and starting tavrin
// on a free port.
import { spawn } from 'node:child_process';

// nostr-tools (its pure and relay modules, plus `extra` modules under their names) and ws's
// WebSocket; ends the process with a hint when an npm package of e2e/ is missing.
export async function loadClient(extra = {}) {
  try {
    const nostr = { ...(await import('nostr-tools/pure')), ...(await import('nostr-tools/relay')) };
    for (const [name, specifier] of Object.entries(extra)) nostr[name] = await import(specifier);
    return { nostr, WebSocket: (await import('ws')).default };
  } catch (error) {
    console.error(`an npm package of e2e/ is missing (npm ci in e2e/): ${error.message}`);
    process.exit(1);
  }
}

// `promise`, or a rejection naming `what` after `ms` milliseconds.
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// How long a REQ may take before its missing EOSE is a fault. A first REQ for a feed downloads,
// parses and signs it; on a loaded two-core machine under a sanitizer that has taken seconds, so
// only a relay that never ends the stored events reaches this.
export const EOSE_SECONDS = 30;

// Every event `relay` (a nostr-tools Relay) sends for `filters` before the relay's own EOSE;
// rejects with "no EOSE within N s" after `seconds`, or when the relay closes the subscription.
// nostr-tools calls oneose by itself once its eoseTimeout (4.4 s unless set) passes without an
// EOSE, which would pass a partial answer off as the whole one: that timer is set past our bound.
export function eventsUntilEose(relay, filters, { seconds = EOSE_SECONDS, what = 'REQ', ...params } = {}) {
  const events = [];
  let sub;
  let closed = false;
  let timer;
  return new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`no EOSE within ${seconds} s: ${what}`)), seconds * 1000);
    sub = relay.subscribe(filters, {
      ...params,
      eoseTimeout: (seconds + 60) * 1000,
      onevent: (event) => events.push(event),
      oneose: () => resolve(events),
      onclose: (reason) => {
        closed = true;
        reject(new Error(`closed before EOSE (${reason}): ${what}`));
      },
    });
  }).finally(() => {
    clearTimeout(timer);
    if (!closed) sub?.close();
  });
}

// Starts `binary` in `cwd` with exactly `env` (plus PATH, HOST 127.0.0.1 and PORT 0) and waits
// for its listening line. Returns { child, port, log() }; the caller kills the child.
export async function startTavrin(binary, cwd, env) {
  const child = spawn(binary, [], {
    cwd,
    env: { PATH: process.env.PATH, HOST: '127.0.0.1', PORT: '0', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const port = await withTimeout(new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const match = log.match(/listening on .*:(\d+)\n/);
      if (match) resolve(Number(match[1]));
    });
    child.on('exit', (code) => reject(new Error(`tavrin exited with ${code}:\n${log}`)));
  }), 10000, 'listening line');
  return { child, port, log: () => log };
}

export function fail(message) {
  throw new Error(message);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Retries `attempt` (which throws until it holds) every `everyMs` for at most `ms`.
export async function eventually(what, ms, attempt, everyMs = 100) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      return await attempt();
    } catch (error) {
      if (Date.now() > deadline) fail(`${what}: ${error.message}`);
      await sleep(everyMs);
    }
  }
}
