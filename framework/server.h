#pragma once
// Start-up and the HTTP front of the relay framework.
//
// One Server per process serves one Relay: it binds the listener, initialises the relay and its
// storage, routes HTTP requests behind the CORS layer, upgrades WebSocket connections and runs
// the client protocol. Socket work runs on one I/O thread per core; handlers and client
// messages run on a worker pool. Beast and Asio stay behind the pimpl.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/client_address.h"
#include "framework/http.h"
#include "framework/listen_settings.h"
#include "framework/relay_contracts.h"
#include "framework/router.h"

namespace quobin {

class ClientSweep;
class ListenerRegistry;

// Fixed limits of the framework. Tests shorten the timers; nothing else changes them.
struct ServerOptions {
  std::chrono::milliseconds pingPeriod{30'000};
  std::chrono::milliseconds readDeadline{60'000};
  std::chrono::milliseconds httpRead{2'000};
  std::chrono::milliseconds httpWrite{2'000};
  std::chrono::milliseconds httpIdle{30'000};
  std::size_t maxMessageBytes = 512'000;
  // A connection whose unsent bytes pass this is closed as a slow consumer.
  std::size_t maxQueuedBytes = 8u << 20;
  // What the REQs parked for their storage (PreparingQuerier) may hold at once, counted in the
  // text of their filters and 1 KiB each; beyond it a REQ waits for its storage on its worker.
  std::size_t maxParkedBytes = 256u << 20;
  // Open WebSockets beyond which an upgrade is answered 503; 0: no limit. Plain HTTP requests
  // (the page, NIP-11) are never refused by it.
  std::size_t maxConnections = 0;
  // Open WebSockets of one client address beyond which its upgrades are answered 429; 0: no
  // limit.
  std::size_t maxConnectionsPerAddress = 0;
  // Peers whose X-Forwarded-For names the client (client_address.h); empty: nobody's.
  TrustedProxies trustedProxies;
  // The code of the close frame Shutdown sends every WebSocket (kCloseGoingAway, 1001, for a
  // process that stops); kCloseNoStatus (1005): a close frame without a code.
  int shutdownCloseCode = 1005;
  // The settings the listen address came from: a failure to listen then names them ("cannot
  // listen on HOST=... PORT=...: <reason>"); nullopt: "listen tcp <address>: <reason>".
  std::optional<Settings> listenSettings;
};

class Server {
 public:
  Server(std::string addr, Relay& relay, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr`, initialises and serves; returns when serving ends (no error after Shutdown).
  Status Start();
  quobin::Router& Router();
  // The listen address; after a successful bind, the bound address ("127.0.0.1:40123").
  std::string Addr() const;
  // Hands a request to the router (without the CORS layer).
  void ServeHTTP(const HttpRequest& request, HttpResponse& response);
  // Orderly stop: stops accepting, closes connections, calls ShutdownAware::OnShutdown.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  Relay& relay() const;
  // The distinct filters of all live subscriptions of this server's connections.
  std::vector<Filter> ListeningFilters();
  // The registry of those subscriptions, for a relay's threads that may outlive the server
  // (empty once it is gone).
  std::shared_ptr<ListenerRegistry> Listeners() const;
  // Closes the WebSockets the relay's ConnectionGate refuses now (client_sweep.h), for a relay
  // whose block list changed; it too may be kept past the server's end.
  std::shared_ptr<ClientSweep> Sweeper() const;
  // Receives every framework log line; NewServer sets the default logger. Replace before Start.
  std::shared_ptr<Logger> Log;

  // The socket side, opaque here; only the framework's own files see inside.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(std::string addr, Relay& relay, ServerOptions options = {});
// Reads Settings and calls StartConf. Blocks while the server runs.
Status Start(Relay& relay);
Status StartConf(const Settings& settings, Relay& relay, ServerOptions options = {});

// The default logger: "YYYY/MM/DD HH:MM:SS <prefix><message>" lines on standard error.
std::shared_ptr<Logger> defaultLogger(std::string prefix);

}  // namespace quobin
