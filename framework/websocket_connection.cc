#include "framework/websocket_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "framework/client_messages.h"
#include "nostr/json_writer.h"

namespace quobin {
namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::chrono::seconds kControlWriteLimit{1};
// One gathered write carries at most this much, so one connection never hogs its I/O thread.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchMessages = 256;
constexpr int kInlineBatches = 8;
constexpr std::string_view kEventTail = "]\n";

std::string firstForwardedFor(const HttpRequest& request) {
  std::string_view value = request.Header("X-Forwarded-For");
  value = value.substr(0, value.find(','));
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

struct WebSocketConnection::Batch {
  std::vector<Outgoing> items;
  std::vector<net::const_buffer> buffers;
  bool hasPing = false;
  bool hasClose = false;
};

std::size_t WebSocketConnection::Outgoing::bytes() const {
  return head.size() + (shared ? shared->size() : 0) + (eventTail ? kEventTail.size() : 0);
}

WebSocketConnection::WebSocketConnection(Server::Impl& server, tcp::socket socket,
                                         HttpRequest request)
    : server_(server),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      request_(std::move(request)),
      storage_(server.relay.Storage()),
      deleter_(dynamic_cast<AdvancedDeleter*>(&storage_)),
      querier_(dynamic_cast<AdvancedQuerier*>(&storage_)),
      ticker_(strand_),
      closeWait_(strand_) {}

// A connection that never ran its cleanup (the server stopped first) must not stay listed.
WebSocketConnection::~WebSocketConnection() { removeListener(*this); }

void WebSocketConnection::run() {
  // Writes are tried at once on the strand (see writeNext); the socket must not block them.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  deadline_ = std::chrono::steady_clock::now() + server_.options.readDeadline;
  auto self = shared_from_this();
  net::co_spawn(
      strand_, [self]() { return self->readLoop(); }, net::detached);
  net::co_spawn(
      strand_, [self]() { return self->tick(); }, net::detached);
}

// --- sending ---------------------------------------------------------------------------------

nostr::Status WebSocketConnection::enqueue(Outgoing item) {
  // Null only while the connection is being destroyed: nothing can be sent any more.
  auto self = weak_from_this().lock();
  if (!self) return nostr::Fail("websocket: connection gone");
  std::size_t size = item.bytes();
  bool slow = false;
  {
    std::lock_guard lock(queueMu_);
    if (closing_) return nostr::Fail("websocket: close sent");
    queuedBytes_ += size;
    if (queuedBytes_ > server_.options.maxQueuedBytes) {
      closing_ = true;
      slow = true;
    } else {
      queue_.push_back(std::move(item));
      if (!writing_) {
        writing_ = true;
        server_.requestWrite(std::move(self));
      }
    }
  }
  if (slow) {
    postCloseSocket();
    return nostr::Fail("websocket: slow consumer, connection closed");
  }
  return {};
}

nostr::Status WebSocketConnection::enqueueControl(uint8_t opcode, std::string payload) {
  if (payload.size() > 125) return nostr::Fail("websocket: invalid control frame");
  std::lock_guard lock(queueMu_);
  if (closing_) return nostr::Fail("websocket: close sent");
  if (opcode == kOpClose) closing_ = true;
  Outgoing item;
  item.opcode = opcode;
  item.head = std::move(payload);
  control_.push_back(std::move(item));
  if (!writing_) {
    writing_ = true;
    net::post(strand_, [self = shared_from_this()] { self->writeNext(); });
  }
  return {};
}

nostr::Status WebSocketConnection::WriteJSON(std::string_view json) {
  Outgoing item;
  item.head.reserve(json.size() + 1);
  nostr::appendMessageEscaped(item.head, json);
  item.head += '\n';
  return enqueue(std::move(item));
}

nostr::Status WebSocketConnection::WriteMessage(MessageType type, std::string payload) {
  if (type == kPing || type == kPong) {
    if (payload.size() > 125) return nostr::Fail("websocket: invalid control frame");
    Outgoing item;
    item.opcode = static_cast<uint8_t>(type);
    item.head = std::move(payload);
    return enqueue(std::move(item));
  }
  if (type != kText && type != kBinary) return nostr::Fail("websocket: bad message type");
  Outgoing item;
  item.opcode = static_cast<uint8_t>(type);
  item.head = std::move(payload);
  return enqueue(std::move(item));
}

nostr::Status WebSocketConnection::WriteShared(std::shared_ptr<const std::string> message) {
  Outgoing item;
  item.shared = std::move(message);
  return enqueue(std::move(item));
}

nostr::Status WebSocketConnection::WriteEventShared(std::string head,
                                                    std::shared_ptr<const std::string> event) {
  Outgoing item;
  item.head = std::move(head);
  item.shared = std::move(event);
  item.eventTail = true;
  return enqueue(std::move(item));
}

void WebSocketConnection::startWriting() {
  net::dispatch(strand_, [self = shared_from_this()] { self->writeNext(); });
}

void Server::Impl::requestWrite(std::shared_ptr<WebSocketConnection> connection) {
  std::lock_guard lock(kickMu);
  kicks.push_back(std::move(connection));
  if (kickPosted) return;
  kickPosted = true;
  net::post(ioc, [this] {
    std::vector<std::shared_ptr<WebSocketConnection>> batch;
    {
      std::lock_guard lock(kickMu);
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

std::shared_ptr<WebSocketConnection::Batch> WebSocketConnection::takeBatch() {
  auto batch = std::make_shared<Batch>();
  {
    std::lock_guard lock(queueMu_);
    while (!control_.empty() && !batch->hasClose) {
      batch->hasClose = control_.front().opcode == kOpClose;
      batch->items.push_back(std::move(control_.front()));
      control_.pop_front();
    }
    if (batch->hasClose) {
      // Nothing may follow a close frame.
      control_.clear();
      queue_.clear();
      queuedBytes_ = 0;
    }
    std::size_t bytes = 0;
    while (!queue_.empty() && !batch->hasClose && bytes < kBatchBytes &&
           batch->items.size() < kBatchMessages) {
      bytes += queue_.front().bytes();
      batch->hasPing = batch->hasPing || queue_.front().opcode == kOpPing;
      batch->items.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Bytes handed to the write in flight no longer count against the bound; one batch holds
    // at most kBatchBytes, so memory stays bounded by the two together.
    queuedBytes_ -= std::min(queuedBytes_, bytes);
    if (batch->items.empty()) {
      writing_ = false;
      return nullptr;
    }
  }
  batch->buffers.reserve(batch->items.size() * 4);
  for (Outgoing& item : batch->items) {
    item.frameSize = encodeFrameHeader(item.opcode, item.bytes(), item.frame);
    batch->buffers.emplace_back(item.frame.data(), item.frameSize);
    if (!item.head.empty()) batch->buffers.emplace_back(item.head.data(), item.head.size());
    if (item.shared) batch->buffers.emplace_back(item.shared->data(), item.shared->size());
    if (item.eventTail) batch->buffers.emplace_back(kEventTail.data(), kEventTail.size());
  }
  return batch;
}

// Drops the first `written` bytes from `buffers`.
static void dropWritten(std::vector<net::const_buffer>& buffers, std::size_t written) {
  std::size_t whole = 0;
  while (whole < buffers.size() && written >= buffers[whole].size()) {
    written -= buffers[whole].size();
    ++whole;
  }
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!buffers.empty()) buffers.front() += written;
}

void WebSocketConnection::writeNext() {
  // Most batches fit the socket buffer at once: they are written here, and only what does not
  // fit goes to an asynchronous write. A message then costs one system call and no hand-over
  // of its completion to another I/O thread.
  for (int round = 0; round < kInlineBatches; ++round) {
    auto batch = takeBatch();
    if (!batch) return;
    std::size_t total = net::buffer_size(batch->buffers);
    boost::system::error_code error;
    std::size_t written = socket_.write_some(batch->buffers, error);
    if (error == net::error::would_block || error == net::error::try_again) {
      error.clear();
      written = 0;
    }
    if (error) {
      onWritten(error, *batch);
      return;
    }
    if (written < total) {
      dropWritten(batch->buffers, written);
      net::async_write(
          socket_, batch->buffers,
          [self = shared_from_this(), batch](const boost::system::error_code& error, std::size_t) {
            self->onWritten(error, *batch);
          });
      return;
    }
    if (batch->hasClose) closeWait_.cancel();
  }
  // Let the strand's other work run before the next batches.
  net::post(strand_, [self = shared_from_this()] { self->writeNext(); });
}

void WebSocketConnection::onWritten(const boost::system::error_code& error, const Batch& batch) {
  if (batch.hasClose) closeWait_.cancel();
  {
    std::lock_guard lock(queueMu_);
    if (error) {
      closing_ = true;
      writing_ = false;
      control_.clear();
      queue_.clear();
      queuedBytes_ = 0;
    }
  }
  if (error) {
    if (batch.hasPing && !stopped_) {
      server_.log().Errorf("error writing ping: " + error.message() + "; closing websocket");
    }
    closeSocket();
    return;
  }
  writeNext();
}

void WebSocketConnection::closeSocket() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void WebSocketConnection::postCloseSocket() {
  net::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
}

void WebSocketConnection::closeForShutdown() {
  net::co_spawn(
      strand_,
      [self = shared_from_this()]() -> net::awaitable<void> {
        co_await self->sendClose({});
        self->closeSocket();
      },
      net::detached);
}

// Queues a close frame and waits until it is written or a second has passed.
net::awaitable<void> WebSocketConnection::sendClose(std::string payload) {
  if (!enqueueControl(kOpClose, std::move(payload))) co_return;
  closeWait_.expires_after(kControlWriteLimit);
  co_await closeWait_.async_wait(kAsTuple);
}

// --- reading ---------------------------------------------------------------------------------

net::awaitable<boost::system::error_code> WebSocketConnection::readMore() {
  if (readBegin_ > 0) {
    std::memmove(readBuffer_.data(), readBuffer_.data() + readBegin_, readEnd_ - readBegin_);
    readEnd_ -= readBegin_;
    readBegin_ = 0;
  }
  auto [error, n] = co_await socket_.async_read_some(
      net::buffer(readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_), kAsTuple);
  readEnd_ += n;
  co_return error;
}

net::awaitable<boost::system::error_code> WebSocketConnection::readPayload(
    std::string& out, const FrameHeader& header) {
  std::size_t start = out.size();
  out.resize(start + header.length);
  std::size_t have = std::min<std::size_t>(readEnd_ - readBegin_, header.length);
  std::memcpy(out.data() + start, readBuffer_.data() + readBegin_, have);
  readBegin_ += have;
  if (have < header.length) {
    auto [error, n] = co_await net::async_read(
        socket_, net::buffer(out.data() + start + have, header.length - have), kAsTuple);
    if (error) co_return error;
  }
  unmaskPayload(out.data() + start, header.length, header.mask, 0);
  co_return boost::system::error_code{};
}

net::awaitable<WebSocketConnection::ReadEnd> WebSocketConnection::readMessages() {
  using End = ReadEnd;
  std::string message;
  bool inMessage = false;
  for (;;) {
    FrameHeader header;
    HeaderParse parsed;
    while ((parsed = parseFrameHeader(
                std::string_view(readBuffer_.data() + readBegin_, readEnd_ - readBegin_),
                header)) == HeaderParse::kNeedMore) {
      auto error = co_await readMore();
      if (error == net::error::eof) co_return End{End::kNetwork, kCloseAbnormal, {}};
      if (error) co_return End{};
    }
    if (parsed == HeaderParse::kBadLength) {
      co_return End{End::kProtocol, kCloseProtocolError, "invalid frame length"};
    }
    if (header.reserved) co_return End{End::kProtocol, kCloseProtocolError, "reserved bits set"};
    bool control = header.opcode >= kOpClose;
    if (control) {
      if (header.opcode > kOpPong) {
        co_return End{End::kProtocol, kCloseProtocolError, "unknown opcode"};
      }
      if (!header.fin) co_return End{End::kProtocol, kCloseProtocolError, "fragmented control"};
      if (header.length > 125) {
        co_return End{End::kProtocol, kCloseProtocolError, "control frame too long"};
      }
    } else if (header.opcode == kOpContinuation) {
      if (!inMessage) co_return End{End::kProtocol, kCloseProtocolError, "stray continuation"};
    } else if (header.opcode == kOpText || header.opcode == kOpBinary) {
      if (inMessage) co_return End{End::kProtocol, kCloseProtocolError, "expected continuation"};
    } else {
      co_return End{End::kProtocol, kCloseProtocolError, "unknown opcode"};
    }
    if (!header.masked) co_return End{End::kProtocol, kCloseProtocolError, "unmasked frame"};
    if (!control && message.size() + header.length > server_.options.maxMessageBytes) {
      co_return End{End::kTooBig, kCloseTooBig, {}};
    }
    readBegin_ += header.size;

    if (!control) {
      if (auto error = co_await readPayload(message, header)) co_return End{};
      inMessage = !header.fin;
      if (header.fin) {
        dispatch(std::move(message));
        message = std::string();
      }
      continue;
    }
    std::string payload;
    if (auto error = co_await readPayload(payload, header)) co_return End{};
    if (header.opcode == kOpPing) {
      (void)enqueueControl(kOpPong, std::move(payload));
    } else if (header.opcode == kOpPong) {
      deadline_ = std::chrono::steady_clock::now() + server_.options.readDeadline;
    } else {
      if (payload.size() == 1) co_return End{End::kProtocol, kCloseProtocolError, "bad close"};
      if (payload.empty()) co_return End{End::kPeerClose, kCloseNoStatus, {}};
      int code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      std::string reason = payload.substr(2);
      if (!isValidReceivedCloseCode(code)) {
        co_return End{End::kProtocol, kCloseProtocolError, "invalid close code"};
      }
      if (!isValidUtf8(reason)) {
        co_return End{End::kProtocol, kCloseProtocolError, "invalid close reason"};
      }
      co_return End{End::kPeerClose, code, std::move(reason)};
    }
  }
}

void WebSocketConnection::dispatch(std::string message) {
  // Each message is its own task; the reader goes on at once.
  server_.pool.Submit([self = shared_from_this(), message = std::move(message)] {
    ClientContext context{*self,          self->storage_,      self->deleter_,
                          self->querier_, self->server_.relay, self->server_.log()};
    handleClientMessage(context, message);
  });
}

void WebSocketConnection::logClose(const ReadEnd& end) {
  if (end.kind != ReadEnd::kPeerClose) return;
  if (end.code == kCloseGoingAway || end.code == kCloseNoStatus || end.code == kCloseAbnormal) {
    return;
  }
  server_.log().Warningf("unexpected close error from " + firstForwardedFor(request_) + ": " +
                         closeErrorText(end.code, end.reason));
}

net::awaitable<void> WebSocketConnection::readLoop() {
  ReadEnd end = co_await readMessages();
  switch (end.kind) {
    case ReadEnd::kPeerClose:
      // The echo carries the peer's code and no reason.
      co_await sendClose(closePayload(end.code, {}));
      break;
    case ReadEnd::kTooBig:
    case ReadEnd::kProtocol:
      co_await sendClose(closePayload(end.code, end.reason));
      break;
    case ReadEnd::kNetwork:
      break;
  }
  logClose(end);
  cleanup();
}

// The ticker: a ping every period, and the read deadline that only pongs renew.
net::awaitable<void> WebSocketConnection::tick() {
  auto nextPing = std::chrono::steady_clock::now() + server_.options.pingPeriod;
  for (;;) {
    ticker_.expires_at(std::min(nextPing, deadline_));
    co_await ticker_.async_wait(kAsTuple);
    if (stopped_) co_return;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) {
      closeSocket();
      co_return;
    }
    if (now >= nextPing) {
      nextPing = now + server_.options.pingPeriod;
      if (auto sent = WriteMessage(kPing, {}); !sent) {
        server_.log().Errorf("error writing ping: " + sent.error().message() +
                             "; closing websocket");
        closeSocket();
        co_return;
      }
    }
  }
}

void WebSocketConnection::cleanup() {
  stopped_ = true;
  ticker_.cancel();
  {
    std::lock_guard clientsLock(server_.clientsMu);
    server_.clients.erase(shared_from_this());
    // Also after disconnectAllClients took the connection out of `clients`: the registry must
    // not keep subscriptions of a connection that is gone.
    removeListener(*this);
  }
  {
    std::lock_guard lock(queueMu_);
    closing_ = true;
  }
  closeSocket();
}

}  // namespace quobin
