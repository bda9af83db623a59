// What the Chromium checks share: finding the browser, starting tavrin on loopback, and
// launching a headless profile that reaches loopback without a proxy. Every wait is bounded.

import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import path from 'node:path';

import { chromium } from 'playwright-core';

export const kStepTimeoutMs = 15_000;

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error('no chromium on PATH; set CHROMIUM to the browser binary');
}

// Starts tavrin in its own folder, with `extraEnv` beside the loopback settings; `ready`
// resolves with its base URL once it logs its address.
export function startTavrin(binary, workDir, extraEnv = {}) {
  const env = {
    ...process.env,
    HOST: '127.0.0.1',
    PORT: '0',
    SECRET: 'browser-test-secret',
    FETCH_ADDRESSES: 'any', // the feeds are served on loopback
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    ...extraEnv,
  };
  const child = spawn(binary, [], { cwd: workDir, env, stdio: ['ignore', 'inherit', 'pipe'] });
  const ready = new Promise((resolve, reject) => {
    let log = '';
    const timer = setTimeout(() => reject(new Error(`tavrin did not start:\n${log}`)),
                             kStepTimeoutMs);
    child.stderr.on('data', (chunk) => {
      process.stderr.write(chunk);
      log += chunk;
      const match = /listening on (\S+)/.exec(log);
      if (match) {
        clearTimeout(timer);
        const port = match[1].slice(match[1].lastIndexOf(':') + 1);
        resolve(`http://127.0.0.1:${port}`);
      }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`tavrin ended (status ${code}, signal ${signal}):\n${log}`));
    });
  });
  return { child, ready };
}

// A headless Chromium profile in `profileDir`; `options` go to launchPersistentContext.
export function launchBrowser(profileDir, options = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: findChromium(),
    headless: true,
    timeout: kStepTimeoutMs,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-proxy-server'],
    ...options,
  });
}
