#pragma once
// The state behind Server, shared by the files that do socket work. Includes Asio, so only the
// framework's socket .cc files include it.

#include <atomic>
#include <boost/asio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "framework/address_bounds.h"
#include "framework/client_sweep.h"
#include "framework/deferred_exchange.h"
#include "framework/listeners.h"
#include "framework/parked_requests.h"
#include "framework/router.h"
#include "framework/server.h"
#include "framework/worker_pool.h"
#include "nostr/thread_annotations.h"

namespace quobin {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class WebSocketConnection;
class HttpSession;

struct Server::Impl {
  Impl(Server& self, std::string addr, Relay& relay, ServerOptions options);
  ~Impl();

  // The CORS layer, then the router: what every HTTP request goes through.
  void serveHttp(const HttpRequest& request, HttpResponse& response);
  // The same for a kDeferred route: the answer goes to `exchange`.
  void serveDeferred(const HttpRequest& request, std::shared_ptr<HttpResponder::Exchange> exchange);
  // Where this request's handler runs: inline for preflights, redirects, 404s and inline
  // routes; otherwise poolFor the route's work.
  RouteWork workOf(const HttpRequest& request) const;
  WorkerPool& poolFor(RouteWork work);
  // Route 1: the handshake checks; on success marks the response for the switch.
  void handleWebsocket(const HttpRequest& request, HttpResponse& response);
  // After the 101 went out: registers the connection and starts its tasks (under clientsMu).
  void addClient(tcp::socket socket, HttpRequest request);
  // A connection that ended: out of `clients`, and its subscriptions out of the registry (also
  // when disconnectAllClients took it out of `clients` first).
  void removeClient(const std::shared_ptr<WebSocketConnection>& connection);
  void disconnectAllClients();
  // ClientSweep's work: closes the connections whose address the ConnectionGate refuses.
  void closeRefusedClients();
  // A place for one more WebSocket of `address` (HttpRequest::clientAddress): kTaken, or why
  // not. A taken slot is given back by releaseConnectionSlot, once the upgrade failed or the
  // connection ended.
  enum class Slot { kTaken, kServerFull, kAddressFull, kBlocked };
  Slot takeConnectionSlot(const std::string& address);
  void releaseConnectionSlot(const std::string& address);
  // A connection whose send queue just became non-empty. Writes are started in groups: one
  // hand-over to the I/O threads per burst of fan-out, not one per message.
  void requestWrite(std::shared_ptr<WebSocketConnection> connection);
  // An HTTP session lists itself for Shutdown; false when the server is already stopping.
  bool addSession(HttpSession* session, std::weak_ptr<HttpSession> handle);
  void removeSession(HttpSession* session);
  // Around one HTTP handler call, which Shutdown waits for. endRequest returns whether the
  // server is stopping, so that the connection is not kept alive.
  void beginRequest();
  bool endRequest();
  void endServing(std::optional<Error> error);
  std::string currentAddr() const;
  Logger& log() const { return *self.Log; }

  Server& self;
  Relay& relay;
  const ServerOptions options;
  // Shared by the connections' parked REQs; before them, and the pools, in destruction.
  ParkingBudget parking{options.maxParkedBytes};
  // The subscriptions of every connection. Before everything that holds a connection, so it
  // outlives them all: a connection leaves it in its destructor. Shared with the relay's own
  // threads (Server::Listeners), which may still ask it once the server is gone.
  const std::shared_ptr<ListenerRegistry> listeners = std::make_shared<ListenerRegistry>();

  mutable nostr::Mutex addrMu;
  std::string addr GUARDED_BY(addrMu);

  PathRouter router;
  // Attached in the constructor, detached first thing in the destructor.
  const std::shared_ptr<ClientSweep> sweep = std::make_shared<ClientSweep>();

  nostr::Mutex clientsMu;
  std::unordered_set<std::shared_ptr<WebSocketConnection>> clients GUARDED_BY(clientsMu);
  bool clientsClosed GUARDED_BY(clientsMu) = false;  // set once the shutdown closed them
  std::atomic<std::size_t> connectionSlots{0};       // WebSockets open or being upgraded
  AddressBound addressSlots;                         // the same, per client address

  // HTTP sessions and the serving state, for Shutdown.
  nostr::Mutex stateMu;
  nostr::CondVar stateChanged{stateMu};
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions GUARDED_BY(stateMu);
  std::size_t activeRequests GUARDED_BY(stateMu) = 0;
  bool shuttingDown GUARDED_BY(stateMu) = false;
  bool servingEnded GUARDED_BY(stateMu) = false;
  std::optional<Error> servingError GUARDED_BY(stateMu);

  nostr::Mutex kickMu;
  std::vector<std::shared_ptr<WebSocketConnection>> kicks GUARDED_BY(kickMu);
  bool kickPosted GUARDED_BY(kickMu) = false;

  EventQueue* injectedQueue = nullptr;
  std::thread injector;
  std::thread disconnector;

  // Destroyed in reverse: the pools (their tasks may still post to strands) before the
  // io_context. Client messages run on `pool`; HTTP handlers that may block (registrations that
  // download feeds) on `handlerPool`, whose few workers a flood of them cannot multiply; quick
  // relay routes (the page) on `quickPool`, so feed work never delays them.
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  WorkerPool pool;
  WorkerPool handlerPool;
  WorkerPool quickPool;
  // Where deferred answers run their blocking steps (on handlerPool); closed first thing when
  // the server goes, so that no late answer reaches the pools or the io_context.
  const std::shared_ptr<DeferredHost> deferredHost;
  // Requests of one address to a route with a per-address bound, waiting their turn. After the
  // io_context: the turns it holds are coroutines of sessions on it.
  AddressGate routeTurns;
};

// Starts serving one accepted TCP connection as HTTP/1.1 on its own strand.
void spawnHttpSession(Server::Impl& server, tcp::socket socket);
// From Shutdown: closes every HTTP connection that is not in the middle of a request.
void closeIdleSessions(Server::Impl& server);

}  // namespace quobin
