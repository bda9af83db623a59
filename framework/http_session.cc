// One accepted TCP connection served as HTTP/1.1: read deadline per request, idle deadline
// between requests, handlers on the worker pool (or answering later, while the connection
// waits and watches its client), write deadline from the start of the write, and the
// hand-over of the socket for a WebSocket upgrade.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "framework/client_address.h"
#include "framework/internal_errors.h"
#include "framework/metrics.h"
#include "framework/request_parser.h"
#include "framework/server_impl.h"
#include "framework/websocket_handshake.h"
#include "nostr/text.h"

namespace quobin {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// The request line and header fields of a request: no browser or client comes near either
// bound, and no field within them reaches the size at which Beast's field store throws.
constexpr std::size_t kHeadLimit = 64 << 10;
constexpr std::size_t kFieldLimit = 100;
constexpr std::size_t kBodyLimit = 8 << 20;
constexpr RequestBounds kRequestBounds{
    .headBytes = kHeadLimit, .fields = kFieldLimit, .bodyBytes = kBodyLimit};

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

// A head (or a chunk line or trailer of the body) beyond its bounds: larger than the head limit
// (the parser's limit, or the read buffer full before the end of a line), or too many fields.
bool isHeadTooLarge(const boost::system::error_code& error) {
  return error == http::error::header_limit || error == http::error::buffer_overflow;
}

bool isMalformed(const boost::system::error_code& error) {
  return error.category() == boost::system::error_code(http::error::end_of_stream).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// Beast throws on a status beyond 999 and on a header of 64 KiB or more.
template <typename Body>
void fillHead(http::response<Body>& out, const HttpResponse& response, unsigned version) {
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  for (auto& [name, value] : response.headers) out.insert(name, value);
}

// Splits the request target into path and query; an absolute-form target loses its authority.
std::optional<HttpRequest> toRequest(BoundedRequestParser::Message&& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  auto path = nostr::percentDecode(target.substr(0, question), false);
  if (!path) return std::nullopt;
  request.path = std::move(*path);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

bool hasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Runs `work` on `pool` and resumes the calling coroutine on its own strand afterwards. A full
// queue holds the work back until there is room; the session waits meanwhile, as it would for
// the work itself.
template <typename Work>
net::awaitable<void> onPool(Server::Impl& server, WorkerPool& pool, Work& work, std::size_t bytes) {
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&server, &pool, &work, bytes](auto handler) {
        auto executor = net::get_associated_executor(handler);
        pool.SubmitOrHold(
            [&work, handler = std::move(handler), executor,
             guard = net::make_work_guard(server.ioc)]() mutable {
              work();
              net::post(executor, std::move(handler));
            },
            bytes, nullptr);
      },
      net::use_awaitable);
}

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  ~HttpSession() { server_.removeSession(this); }

  // Registers for Shutdown; false when the server is already stopping.
  bool enlist() { return server_.addSession(this, weak_from_this()); }

  // From Shutdown: a connection that waits for its next request is closed.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.socket().close();
    });
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

  net::awaitable<void> run() {
    bool first = true;
    for (;;) {
      if (!first && buffer_.size() == 0 && !co_await waitForRequest()) break;
      first = false;
      busy_ = true;
      stream_.expires_after(server_.options.httpRead);
      BoundedRequestParser parser(kRequestBounds);
      const boost::system::error_code error = co_await readRequest(parser);
      if (error) {
        if (isHeadTooLarge(error)) {
          co_await writeRaw(kHeadTooLarge);
        } else if (isMalformed(error)) {
          co_await writeRaw(kBadRequest);
        }
        break;
      }
      if (!co_await serve(parser.release())) break;
      busy_ = false;
    }
    close();
  }

 private:
  // Reads one request into `parser`, a part at a time. A Beast read started on a full buffer
  // completes inside its own start rather than later, which an awaiting coroutine does not
  // survive; so a full buffer is found here first: a head, a chunk line or a trailer beyond the
  // bound.
  net::awaitable<boost::system::error_code> readRequest(BoundedRequestParser& parser) {
    for (;;) {
      if (buffer_.size() >= buffer_.max_size()) co_return http::error::buffer_overflow;
      auto [error, n] = co_await http::async_read_some(stream_, buffer_, parser, kAsTuple);
      if (error || parser.is_done()) co_return error;
    }
  }

  // Waits up to the idle limit for the first bytes of the next request.
  net::awaitable<bool> waitForRequest() {
    busy_ = false;
    stream_.expires_after(server_.options.httpIdle);
    auto [error, n] = co_await stream_.async_read_some(buffer_.prepare(1024), kAsTuple);
    buffer_.commit(n);
    co_return !error;
  }

  // One request: returns whether the connection stays open for the next one.
  net::awaitable<bool> serve(BoundedRequestParser::Message message) {
    unsigned version = message.version();
    bool keepAlive = message.keep_alive();
    auto request = toRequest(std::move(message));
    if (!request) {
      co_await writeRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request: invalid URL escape");
      co_return false;
    }
    if (peer_.empty()) peer_ = peerAddress();
    request->peerAddress = peer_;
    request->clientAddress =
        clientAddress(request->peerAddress, *request, server_.options.trustedProxies);
    stream_.expires_never();
    HttpResponse response;
    server_.beginRequest();
    const std::string where =
        "the handler of " + (request->method + " " + request->path).substr(0, 200);
    auto work = [&] {
      try {
        server_.serveHttp(*request, response);
      } catch (...) {
        logInternalError(server_.log(), where, std::current_exception());
        response = internalErrorResponse();
      }
    };
    // A body producer runs where the handler ran; after an inline handler, on the quick pool.
    const RouteWork kind = server_.workOf(*request);
    WorkerPool& pool = server_.poolFor(kind == RouteWork::kInline ? RouteWork::kQuick : kind);
    if (kind == RouteWork::kInline) {
      work();
    } else {
      const auto [perAddress, route] = server_.router.PerAddressOf(*request);
      std::string turnKey;
      if (perAddress > 0) {
        turnKey = std::to_string(route) + ' ' + request->clientAddress;
        co_await takeTurn(turnKey, perAddress);
      }
      std::optional<HttpResponse> later;
      if (kind == RouteWork::kDeferred) {
        later = co_await serveLater(*request, where, pool);
      } else {
        co_await onPool(server_, pool, work, request->body.size());
      }
      if (perAddress > 0) server_.routeTurns.Leave(turnKey);
      if (kind == RouteWork::kDeferred) {
        // The client left before the answer: nothing is written.
        if (!later) {
          server_.endRequest();
          co_return false;
        }
        response = std::move(*later);
        metricsSink().HttpRequestServed(server_.router.RouteOf(*request), response.status);
      }
    }
    bool stopping = server_.endRequest();
    if (response.switchToWebSocket) {
      co_await upgrade(std::move(*request));
      co_return false;
    }
    co_return co_await writeResponse(std::move(response), version, keepAlive && !stopping,
                                     request->method == "HEAD", pool);
  }

  // A kDeferred route: its handler starts on `pool`, then the answer is awaited holding no
  // thread; nullopt when the client went away first.
  net::awaitable<std::optional<HttpResponse>> serveLater(const HttpRequest& request,
                                                         const std::string& where,
                                                         WorkerPool& pool) {
    auto exchange = std::make_shared<HttpResponder::Exchange>(server_.deferredHost, where);
    auto start = [&] {
      try {
        server_.serveDeferred(request, exchange);
      } catch (...) {
        exchange->Fail(std::current_exception());
      }
    };
    co_await onPool(server_, pool, start, request.body.size());
    co_return co_await awaitAnswer(*exchange);
  }

  // Waits for the exchange's answer while reading from the client, to learn that it left.
  net::awaitable<std::optional<HttpResponse>> awaitAnswer(HttpResponder::Exchange& exchange) {
    // Shared with the wake, which may come after this frame is gone.
    auto answered = std::make_shared<net::steady_timer>(stream_.get_executor(),
                                                        net::steady_timer::time_point::max());
    auto now = exchange.TakeOrWait(
        [answered] { net::post(answered->get_executor(), [answered] { answered->cancel(); }); });
    if (now) co_return now;
    // A frame destroyed while it waits (the server going) leaves the exchange too.
    struct Leaving {
      HttpResponder::Exchange& exchange;
      ~Leaving() { exchange.Leave(); }
    } leaving{exchange};
    using namespace net::experimental::awaitable_operators;
    co_await (answered->async_wait(kAsTuple) || watchClient());
    co_return exchange.Leave();
  }

  // Reads until the client closes or fails; what it sends meanwhile (its next request) stays in
  // the buffer. A full buffer ends the reading, which then waits to be cancelled.
  net::awaitable<void> watchClient() {
    for (;;) {
      const std::size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) {
        net::steady_timer never(stream_.get_executor(), net::steady_timer::time_point::max());
        co_await never.async_wait(kAsTuple);
        co_return;
      }
      auto [error, n] = co_await stream_.socket().async_read_some(
          buffer_.prepare(std::min<std::size_t>(room, 4096)), kAsTuple);
      buffer_.commit(n);
      if (error) co_return;
    }
  }

  // The socket's remote address, canonical (client_address.h); "" once the peer is gone.
  std::string peerAddress() {
    boost::system::error_code error;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(error);
    return error ? std::string() : canonicalAddress(peer.address().to_string());
  }

  // Resumes on this session's strand once `key` has one of its `bound` turns.
  net::awaitable<void> takeTurn(const std::string& key, std::size_t bound) {
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [this, &key, bound](auto handler) {
          auto executor = net::get_associated_executor(handler);
          server_.routeTurns.Enter(key, bound, [handler = std::move(handler), executor]() mutable {
            net::post(executor, std::move(handler));
          });
        },
        net::use_awaitable);
  }

  // `pool`: where the handler ran, and where a body producer runs.
  net::awaitable<bool> writeResponse(HttpResponse response, unsigned version, bool keepAlive,
                                     bool head, WorkerPool& pool) {
    if (response.bodyProducer && !hasNoBody(response.status)) {
      co_return co_await writeProduced(std::move(response), version, keepAlive, head, pool);
    }
    http::response<http::string_body> out;
    if (!fillHeadOrFail(out, response, version)) {
      co_return co_await writeResponse(internalErrorResponse(), version, false, head, pool);
    }
    if (!hasNoBody(response.status)) out.content_length(response.body.size());
    out.body() = std::move(response.body);
    out.keep_alive(keepAlive);
    // The write limit counts from here, not from the end of the request: a handler that works
    // longer (a registration that first fetches a feed) is not cut off.
    stream_.expires_after(server_.options.httpWrite);
    http::response_serializer<http::string_body> serializer(out);
    boost::system::error_code error;
    if (head || hasNoBody(response.status)) {
      std::tie(error, std::ignore) =
          co_await http::async_write_header(stream_, serializer, kAsTuple);
    } else {
      std::tie(error, std::ignore) = co_await http::async_write(stream_, serializer, kAsTuple);
    }
    co_return !error && keepAlive;
  }

  // A body from its producer, a block at a time: the next block is made only once the previous
  // one was written. The peer has the write limit in all to take the header and the blocks, as
  // for a whole body; the time spent making the blocks does not count against it.
  net::awaitable<bool> writeProduced(HttpResponse response, unsigned version, bool keepAlive,
                                     bool head, WorkerPool& pool) {
    HttpBodyProducer produce = std::move(response.bodyProducer);
    std::string block;
    bool more = true;
    bool failed = false;
    auto next = [&] {
      block.clear();
      try {
        more = produce(block);
      } catch (...) {
        logInternalError(server_.log(), "a body producer", std::current_exception());
        block.clear();
        more = false;
        failed = true;
      }
    };
    http::response<http::empty_body> out;
    if (!fillHeadOrFail(out, response, version)) {
      co_return co_await writeResponse(internalErrorResponse(), version, false, head, pool);
    }
    if (head) {
      std::uint64_t length = 0;
      while (more) {
        co_await onPool(server_, pool, next, 0);
        length += block.size();
      }
      if (failed)
        co_return co_await writeResponse(internalErrorResponse(), version, false, head, pool);
      out.content_length(length);
    }
    // HTTP/1.0 has no chunked coding: the end of the connection ends the body.
    const bool chunked = !head && version >= 11;
    if (!head && !chunked) keepAlive = false;
    if (chunked) out.chunked(true);
    out.keep_alive(keepAlive);
    std::chrono::steady_clock::duration left = server_.options.httpWrite;
    http::response_serializer<http::empty_body> serializer(out);
    stream_.expires_after(left);
    auto started = std::chrono::steady_clock::now();
    auto [error, n] = co_await http::async_write_header(stream_, serializer, kAsTuple);
    left -= std::chrono::steady_clock::now() - started;
    if (error) co_return false;
    if (head) co_return keepAlive;
    while (more) {
      co_await onPool(server_, pool, next, 0);
      // A body cut short must not look whole: no last chunk, and the connection ends.
      if (failed) co_return false;
      if (block.empty()) continue;
      // No co_await inside ?: here: GCC 12 evaluates such an expression wrongly.
      bool written = false;
      if (chunked) {
        written = co_await writeWithin(http::make_chunk(net::buffer(block)), left);
      } else {
        written = co_await writeWithin(net::buffer(block), left);
      }
      if (!written) co_return false;
    }
    if (chunked) {
      const bool written = co_await writeWithin(http::make_chunk_last(), left);
      if (!written) co_return false;
    }
    co_return keepAlive;
  }

  // Writes `buffers` within `left`, and takes the time it took from `left`.
  template <typename Buffers>
  net::awaitable<bool> writeWithin(const Buffers& buffers,
                                   std::chrono::steady_clock::duration& left) {
    stream_.expires_after(left);
    const auto started = std::chrono::steady_clock::now();
    auto [error, n] = co_await net::async_write(stream_, buffers, kAsTuple);
    left -= std::chrono::steady_clock::now() - started;
    co_return !error;
  }

  net::awaitable<void> upgrade(HttpRequest request) {
    if (buffer_.size() > 0) {
      server_.log().Errorf(
          "failed to upgrade websocket: client sent data before handshake is complete");
      co_return;
    }
    const Server::Impl::Slot slot = server_.takeConnectionSlot(request.clientAddress);
    if (slot == Server::Impl::Slot::kServerFull) {
      co_await writeRaw(
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 20\r\nConnection: close\r\n\r\ntoo many connections");
      co_return;
    }
    if (slot == Server::Impl::Slot::kBlocked) {
      co_await writeRaw(
          "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 7\r\nConnection: close\r\n\r\nblocked");
      co_return;
    }
    // The client's own doing, not the server's load: 429, so that it is not taken for an outage.
    if (slot == Server::Impl::Slot::kAddressFull) {
      co_await writeRaw(
          "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 38\r\nConnection: close\r\n\r\ntoo many connections from this address");
      co_return;
    }
    stream_.expires_never();
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptValue(request.Header("Sec-Websocket-Key")) + "\r\n\r\n";
    auto [error, n] = co_await net::async_write(stream_.socket(), net::buffer(answer), kAsTuple);
    if (error) {
      server_.releaseConnectionSlot(request.clientAddress);
      server_.log().Errorf("failed to upgrade websocket: " + error.message());
      co_return;
    }
    server_.addClient(stream_.release_socket(), std::move(request));
  }

  net::awaitable<void> writeRaw(std::string_view text) {
    stream_.expires_after(server_.options.httpWrite);
    co_await net::async_write(stream_, net::buffer(text), kAsTuple);
  }

  // The head of `response` into `out`; false (logged) when Beast cannot hold it.
  template <typename Body>
  bool fillHeadOrFail(http::response<Body>& out, const HttpResponse& response, unsigned version) {
    try {
      fillHead(out, response, version);
      return true;
    } catch (...) {
      logInternalError(server_.log(), "the answer's head", std::current_exception());
      return false;
    }
  }

  void close() {
    boost::system::error_code ignored;
    if (!stream_.socket().is_open()) return;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  // Bounded: a head, a chunk line or a trailer must end within it.
  beast::flat_buffer buffer_{kHeadLimit};
  bool busy_ = true;  // strand only: reading or serving a request
  std::string peer_;  // strand only: the peer's address, once the first request asked for it
};

void spawnHttpSession(Server::Impl& server, tcp::socket socket) {
  auto session = std::make_shared<HttpSession>(server, std::move(socket));
  if (!session->enlist()) return;
  net::co_spawn(
      session->executor(), [session]() { return session->run(); },
      [&server](std::exception_ptr error) {
        if (error) logInternalError(server.log(), "an HTTP session", error);
      });
}

void closeIdleSessions(Server::Impl& server) {
  std::vector<std::shared_ptr<HttpSession>> open;
  {
    nostr::MutexLock lock(server.stateMu);
    for (auto& [raw, weak] : server.sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  // Outside stateMu: dropping the last reference runs the session's destructor, which takes it.
  for (auto& session : open) session->closeIfIdle();
}

}  // namespace quobin
