// A relay that is not ours, for publishing to: @nostr-relay/core over a SQLite file
// (@nostr-relay/event-repository-sqlite), on ws's server, on loopback. With `auth`, it sends a
// NIP-42 challenge on every connection and answers an EVENT from a connection that has not
// authenticated with "auth-required:". Restarting it on the same port and file keeps its events.
import http from 'node:http';

import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { WebSocketServer } from 'ws';

// Starts the relay on `port` (0: any free one). Returns { url, port, authed, close() }:
// `authed` is the set of pubkeys that authenticated.
export async function startTargetRelay({ file, port = 0, auth = false }) {
  const repository = new EventRepositorySqlite(file);
  await repository.init();
  const relay = new NostrRelay(repository, auth ? { hostname: '127.0.0.1' } : {});
  const server = http.createServer((_, res) => res.writeHead(426).end());
  const wss = new WebSocketServer({ server });
  const authed = new Set();
  wss.on('connection', (ws) => {
    relay.handleConnection(ws, '127.0.0.1');
    ws.on('message', async (data) => {
      let message;
      try {
        message = JSON.parse(data.toString());
      } catch {
        return;
      }
      if (!Array.isArray(message)) return;
      if (auth && message[0] === 'EVENT' && !relay.isAuthorized(ws)) {
        ws.send(JSON.stringify(['OK', message[1]?.id ?? '', false, 'auth-required: authenticate first']));
        return;
      }
      await relay.handleMessage(ws, message);
      if (message[0] === 'AUTH' && relay.isAuthorized(ws)) authed.add(message[1].pubkey);
    });
    ws.on('close', () => relay.handleDisconnect(ws));
    ws.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const bound = server.address().port;
  return {
    url: `ws://127.0.0.1:${bound}`,
    port: bound,
    authed,
    async close() {
      for (const client of wss.clients) client.terminate();
      await new Promise((resolve) => wss.close(resolve));
      await new Promise((resolve) => server.close(resolve));
      await relay.destroy();
    },
  };
}
