#include "framework/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/cors.h"
#include "framework/internal_errors.h"
#include "framework/listeners.h"
#include "framework/metrics.h"
#include "framework/nip11.h"
#include "framework/server_impl.h"
#include "framework/websocket_connection.h"
#include "framework/websocket_handshake.h"

namespace quobin {
namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Message workers: one per core stays; more are started while tasks block, up to this bound.
constexpr std::size_t kMaxWorkers = 1024;
// Blocking HTTP handlers at once; more requests wait their turn, holding no thread.
constexpr std::size_t kMaxHandlerWorkers = 64;
constexpr std::size_t kMaxQuickWorkers = 8;
constexpr std::chrono::seconds kWorkerIdle{10};
// Tasks not yet started, per pool. Producers (connections, HTTP sessions) beyond it wait with
// the one message they have read, so memory stays near this bound plus one message each.
constexpr QueueBound kQueueBound{.tasks = 4096, .bytes = 64u << 20};
// After Shutdown, closing connections get this long to send their close frames.
constexpr std::chrono::seconds kDrainLimit{2};
// The route name of CORS preflights in the request metrics.
constexpr std::string_view kPreflightRoute = "(preflight)";

// hardware_concurrency may return 0 when the count is unknown; the pools and the I/O threads need
// at least one.
std::size_t coreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// IPv6 hosts get brackets so that the port's colon stands apart, as in "[::1]:8080".
std::string endpointText(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// "host:port", "[v6]:port" or ":port" split into host and port.
std::pair<std::string, std::string> splitHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:80" gives "::1" and "80" once the brackets are
  // stripped. Without a colon the whole text is the host and the port is empty.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), ""};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(addr.substr(colon + 1))};
}

bool isWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// What a failure to listen on `addr` says, naming the settings behind it when they are known.
std::string listenFailure(const ServerOptions& options, const std::string& addr,
                          std::string_view reason) {
  if (!options.listenSettings) return "listen tcp " + addr + ": " + std::string(reason);
  return "cannot listen on HOST=" + options.listenSettings->Host +
         " PORT=" + options.listenSettings->Port + ": " + std::string(reason);
}

Result<tcp::endpoint> resolveListenAddress(net::io_context& ioc, const ServerOptions& options,
                                           const std::string& addr) {
  auto [host, port] = splitHostPort(addr);
  tcp::resolver resolver(ioc);
  boost::system::error_code error;
  auto flags = tcp::resolver::passive;
  auto results = isWildcard(host) ? resolver.resolve(tcp::v6(), "", port, flags, error)
                                  : resolver.resolve(host, port, flags, error);
  if (error || results.empty()) {
    return nostr::Fail(
        listenFailure(options, addr, error ? error.message() : std::string("no address")));
  }
  return results.begin()->endpoint();
}

// A wildcard host gets one IPv6 socket that also takes IPv4 clients, or IPv4 alone when the
// system has no IPv6.
boost::system::error_code openAndBind(tcp::acceptor& acceptor, tcp::endpoint endpoint,
                                      bool wildcard) {
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // This option has to be set before bind to take effect.
  if (!error && wildcard) acceptor.set_option(net::ip::v6_only(false), error);
  // Covers a failed open as well as a refused option. The close comes first because opening an
  // acceptor that is already open fails. A later bind error is not retried on IPv4.
  if (error && wildcard) {
    acceptor.close();
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    error.clear();
    acceptor.open(endpoint.protocol(), error);
  }
  // Lets a restarted server bind its port while connections of the previous run still linger in
  // TIME_WAIT.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  return error;
}

// Errors that may pass without a new socket: descriptors or memory ran out, or the peer left
// before it was accepted. ENFILE is the system-wide descriptor limit, beside the per-process one
// in no_descriptors.
bool isTemporaryAcceptError(const boost::system::error_code& error) {
  return error == net::error::no_descriptors || error == net::error::no_buffer_space ||
         error == net::error::no_memory || error == net::error::connection_aborted ||
         error.value() == ENFILE;
}

net::awaitable<void> acceptLoop(Server::Impl& server) {
  std::chrono::milliseconds backoff{5};
  for (;;) {
    auto [error, socket] =
        co_await server.acceptor->async_accept(net::make_strand(server.ioc), kAsTuple);
    if (error) {
      {
        nostr::MutexLock lock(server.stateMu);
        if (server.shuttingDown) co_return;
      }
      if (isTemporaryAcceptError(error)) {
        // Out of descriptors: wait and retry, like a server under load should.
        net::steady_timer pause(server.acceptor->get_executor(), backoff);
        co_await pause.async_wait(kAsTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds{1000});
        continue;
      }
      server.endServing(nostr::Error::New("accept: " + error.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds{5};
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    spawnHttpSession(server, std::move(socket));
  }
}

// An exception that ends the accept loop (no memory for a session) is logged, and listening goes
// on with a new loop.
void spawnAcceptLoop(Server::Impl& server) {
  net::co_spawn(server.acceptor->get_executor(), acceptLoop(server),
                [&server](std::exception_ptr error) {
                  if (!error) return;
                  logInternalError(server.log(), "the accept loop", error);
                  spawnAcceptLoop(server);
                });
}

}  // namespace

Server::Impl::Impl(Server& owner, std::string listenAddr, Relay& served, ServerOptions chosen)
    : self(owner),
      relay(served),
      options(chosen),
      addr(std::move(listenAddr)),
      addressSlots(chosen.maxConnectionsPerAddress),
      ioc(static_cast<int>(coreCount())),
      pool(coreCount(), kMaxWorkers, kWorkerIdle, kQueueBound),
      handlerPool(1, kMaxHandlerWorkers, kWorkerIdle, kQueueBound),
      // One per core (up to its bound): its tasks are short CPU work, such as the blocks of
      // pages written to many readers at once, which one thread would serialise.
      quickPool(std::min(coreCount(), kMaxQuickWorkers), kMaxQuickWorkers, kWorkerIdle,
                kQueueBound),
      deferredHost(std::make_shared<DeferredHost>(
          &handlerPool, [this](std::string_view where, std::exception_ptr error) {
            logInternalError(log(), where, std::move(error));
          })) {
  sweep->Attach([this] { closeRefusedClients(); });
  router.Handle(
      "/",
      [this](const HttpRequest& request, HttpResponse& response) {
        handleWebsocket(request, response);
      },
      {{"Upgrade", "websocket"}}, RouteWork::kInline);
  router.Handle(
      "/",
      [this](const HttpRequest& request, HttpResponse& response) {
        handleNIP11(relay, request, response);
      },
      {{"Accept", "application/nostr+json"}}, RouteWork::kInline);
}

Server::Impl::~Impl() {
  sweep->Detach();
  deferredHost->Close();
  if (injector.joinable()) {
    // Nobody takes from the queue once the server is gone; close it so puts fail, not hang.
    injectedQueue->Close();
    injector.join();
  }
  if (disconnector.joinable()) disconnector.join();
  nostr::MutexLock lock(clientsMu);
  clients.clear();
}

void Server::Impl::serveHttp(const HttpRequest& request, HttpResponse& response) {
  if (applyCors(request, response)) {
    metricsSink().HttpRequestServed(kPreflightRoute, response.status);
    return;
  }
  router.Serve(request, response);
  // An upgrade is counted as a connection, or as a refused one, once its place is known.
  if (!response.switchToWebSocket) {
    metricsSink().HttpRequestServed(router.RouteOf(request), response.status);
  }
}

void Server::Impl::serveDeferred(const HttpRequest& request,
                                 std::shared_ptr<HttpResponder::Exchange> exchange) {
  HttpResponse prepared;
  if (applyCors(request, prepared)) {
    HttpResponder(std::move(exchange), std::move(prepared)).Answer();
    return;
  }
  router.ServeDeferred(request, HttpResponder(std::move(exchange), std::move(prepared)));
}

RouteWork Server::Impl::workOf(const HttpRequest& request) const {
  // Follows serveHttp, where CORS gets its turn before the router; the two have to agree on how a
  // request is answered.
  return isPreflight(request) ? RouteWork::kInline : router.WorkOf(request);
}

WorkerPool& Server::Impl::poolFor(RouteWork work) {
  return work == RouteWork::kQuick ? quickPool : handlerPool;
}

void Server::Impl::handleWebsocket(const HttpRequest& request, HttpResponse& response) {
  if (auto refusal = checkHandshake(request)) {
    writeRefusal(*refusal, response);
    log().Errorf("failed to upgrade websocket: " + refusal->reason);
    return;
  }
  // Only marks the response; the socket is taken over later, in addClient.
  response.switchToWebSocket = true;
}

void Server::Impl::addClient(tcp::socket socket, HttpRequest request) {
  auto connection =
      std::make_shared<WebSocketConnection>(*this, std::move(socket), std::move(request));
  nostr::MutexLock lock(clientsMu);
  connection->run();
  // An upgrade that finished while the shutdown was closing the others is closed the same way.
  if (clientsClosed) {
    connection->closeForShutdown();
    return;
  }
  if (clients.insert(connection).second) metricsSink().ConnectionOpened();
  // A block made between the upgrade's check and here found no connection to close.
  auto* gate = dynamic_cast<ConnectionGate*>(&relay);
  if (gate != nullptr && gate->RefusesAddress(connection->clientAddress())) {
    connection->closeWith(kClosePolicy);
  }
}

void Server::Impl::removeClient(const std::shared_ptr<WebSocketConnection>& connection) {
  nostr::MutexLock lock(clientsMu);
  if (clients.erase(connection) > 0) metricsSink().ConnectionClosed();
  listeners->removeListener(*connection);
}

void Server::Impl::requestWrite(std::shared_ptr<WebSocketConnection> connection) {
  nostr::MutexLock lock(kickMu);
  kicks.push_back(std::move(connection));
  if (kickPosted) return;
  kickPosted = true;
  net::post(ioc, [this] {
    std::vector<std::shared_ptr<WebSocketConnection>> batch;
    {
      nostr::MutexLock lock(kickMu);
      batch.swap(kicks);
      kickPosted = false;
    }
    // Large bursts are spread over the I/O threads in groups; the first group runs here.
    constexpr std::size_t kGroup = 64;
    for (std::size_t at = kGroup; at < batch.size(); at += kGroup) {
      auto end = batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), at + kGroup));
      net::post(ioc, [group = std::vector(batch.begin() + static_cast<std::ptrdiff_t>(at), end)] {
        for (const auto& connection : group) connection->startWriting();
      });
    }
    for (std::size_t i = 0; i < std::min(batch.size(), kGroup); ++i) batch[i]->startWriting();
  });
}

bool Server::Impl::addSession(HttpSession* session, std::weak_ptr<HttpSession> handle) {
  nostr::MutexLock lock(stateMu);
  if (shuttingDown) return false;
  sessions.emplace(session, std::move(handle));
  return true;
}

void Server::Impl::removeSession(HttpSession* session) {
  nostr::MutexLock lock(stateMu);
  sessions.erase(session);
}

void Server::Impl::beginRequest() {
  nostr::MutexLock lock(stateMu);
  ++activeRequests;
}

bool Server::Impl::endRequest() {
  nostr::MutexLock lock(stateMu);
  --activeRequests;
  stateChanged.SignalAll();
  return shuttingDown;
}

Server::Impl::Slot Server::Impl::takeConnectionSlot(const std::string& address) {
  if (auto* gate = dynamic_cast<ConnectionGate*>(&relay); gate && gate->RefusesAddress(address)) {
    metricsSink().ConnectionRefused(ConnectionRefusal::kBlocked);
    return Slot::kBlocked;
  }
  std::size_t open = connectionSlots.fetch_add(1) + 1;
  if (options.maxConnections != 0 && open > options.maxConnections) {
    connectionSlots.fetch_sub(1);
    metricsSink().ConnectionRefused(ConnectionRefusal::kTotalLimit);
    return Slot::kServerFull;
  }
  if (!addressSlots.Take(address)) {
    connectionSlots.fetch_sub(1);
    metricsSink().ConnectionRefused(ConnectionRefusal::kPerAddress);
    return Slot::kAddressFull;
  }
  return Slot::kTaken;
}

void Server::Impl::releaseConnectionSlot(const std::string& address) {
  addressSlots.Release(address);
  connectionSlots.fetch_sub(1);
}

void Server::Impl::disconnectAllClients() {
  nostr::MutexLock lock(clientsMu);
  clientsClosed = true;
  for (const auto& connection : clients) connection->closeForShutdown();
  clients.clear();
}

void Server::Impl::closeRefusedClients() {
  auto* gate = dynamic_cast<ConnectionGate*>(&relay);
  if (gate == nullptr) return;
  nostr::MutexLock lock(clientsMu);
  // Each closes itself on its strand; its cleanup then takes it out of `clients`.
  for (const auto& connection : clients) {
    if (gate->RefusesAddress(connection->clientAddress())) connection->closeWith(kClosePolicy);
  }
}

void Server::Impl::endServing(std::optional<Error> error) {
  nostr::MutexLock lock(stateMu);
  if (servingEnded) return;
  servingEnded = true;
  servingError = std::move(error);
  stateChanged.SignalAll();
}

std::string Server::Impl::currentAddr() const {
  nostr::MutexLock lock(addrMu);
  return addr;
}

Server::Server(std::string addr, Relay& relay, ServerOptions options)
    : Log(defaultLogger(relay.Name() + ": ")),
      impl_(std::make_unique<Impl>(*this, std::move(addr), relay, options)) {}

// Defined here, where Impl is a complete type, as its unique_ptr needs in order to delete it.
Server::~Server() = default;

quobin::Router& Server::Router() { return impl_->router; }

std::string Server::Addr() const { return impl_->currentAddr(); }

std::vector<Filter> Server::ListeningFilters() { return impl_->listeners->ListeningFilters(); }

std::shared_ptr<ListenerRegistry> Server::Listeners() const { return impl_->listeners; }

std::shared_ptr<ClientSweep> Server::Sweeper() const { return impl_->sweep; }

Relay& Server::relay() const { return impl_->relay; }

void Server::ServeHTTP(const HttpRequest& request, HttpResponse& response) {
  // Goes straight to the router, without the CORS step of serveHttp.
  impl_->router.Serve(request, response);
}

Status Server::Start() {
  Impl& s = *impl_;
  auto endpoint = resolveListenAddress(s.ioc, s.options, s.currentAddr());
  if (!endpoint) return std::unexpected(endpoint.error());
  s.acceptor.emplace(net::make_strand(s.ioc));
  if (auto error =
          openAndBind(*s.acceptor, *endpoint, isWildcard(splitHostPort(s.currentAddr()).first))) {
    return nostr::Fail(listenFailure(s.options, s.currentAddr(), error.message()));
  }
  {
    nostr::MutexLock lock(s.addrMu);
    s.addr = endpointText(s.acceptor->local_endpoint());
  }

  // startListener.
  if (auto init = s.relay.Init(); !init)
    return std::unexpected(Error::Wrap("relay init", init.error()));
  if (auto init = s.relay.Storage().Init(); !init) {
    return std::unexpected(Error::Wrap("storage init", init.error()));
  }
  if (auto* injector = dynamic_cast<Injector*>(&s.relay)) {
    s.injectedQueue = &injector->InjectEvents();
    s.injector =
        std::thread([&s, queue = s.injectedQueue, strings = eventRulesOf(s.relay).strings] {
          runLoggingErrors(s.log(), "the event injector",
                           [&] { runInjector(*s.listeners, *queue, strings); });
        });
  }
  s.relay.OnInitialized(*this);
  Log->Infof("listening on " + s.currentAddr());

  auto work = net::make_work_guard(s.ioc);
  spawnAcceptLoop(s);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < coreCount(); ++i) {
    // What a handler throws ends that handler only; its thread runs on.
    threads.emplace_back(
        [&s] { runLoggingErrors(s.log(), "an I/O handler", [&s] { s.ioc.run(); }); });
  }

  std::optional<Error> error;
  {
    nostr::MutexLock lock(s.stateMu);
    while (!s.servingEnded) s.stateChanged.Wait();
    error = s.servingError;
  }
  net::post(s.acceptor->get_executor(), [&s] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
  });
  // Let closing connections finish on their own for a moment, then stop the rest.
  work.reset();
  auto limit = std::chrono::steady_clock::now() + kDrainLimit;
  while (!s.ioc.stopped() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.ioc.stop();
  for (auto& thread : threads) thread.join();
  if (error) return std::unexpected(*error);
  return {};
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    nostr::MutexLock lock(s.stateMu);
    s.shuttingDown = true;
  }
  if (s.acceptor) {
    net::post(s.acceptor->get_executor(), [&s] {
      boost::system::error_code ignored;
      s.acceptor->close(ignored);
    });
  }
  closeIdleSessions(s);
  // A shutdown hook runs beside the rest and is not waited for.
  if (!s.disconnector.joinable()) s.disconnector = std::thread([&s] { s.disconnectAllClients(); });
  Status result;
  {
    nostr::MutexLock lock(s.stateMu);
    bool inTime = true;
    while (inTime && s.activeRequests != 0) inTime = s.stateChanged.WaitUntil(deadline);
    if (s.activeRequests != 0) {
      result = nostr::Fail("context deadline exceeded");
    }
  }
  if (auto* aware = dynamic_cast<ShutdownAware*>(&s.relay)) aware->OnShutdown(deadline);
  s.endServing(std::nullopt);
  return result;
}

Status Start(Relay& relay) {
  auto settings = ReadSettings();
  if (!settings) return std::unexpected(Error::Wrap("env", settings.error()));
  return StartConf(*settings, relay);
}

Status StartConf(const Settings& settings, Relay& relay, ServerOptions options) {
  return NewServer(listenAddress(settings), relay, options)->Start();
}

std::unique_ptr<Server> NewServer(std::string addr, Relay& relay, ServerOptions options) {
  return std::make_unique<Server>(std::move(addr), relay, options);
}

}  // namespace quobin
