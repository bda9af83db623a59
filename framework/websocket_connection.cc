#include "framework/websocket_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "framework/client_messages.h"
#include "framework/gathered_send.h"
#include "framework/internal_errors.h"
#include "framework/relay_messages.h"

namespace quobin {
namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kMaxPendingPongs = 16;
constexpr std::size_t kMaxMessagesInFlight = 16;
constexpr std::chrono::milliseconds kPongWait{5};
constexpr std::chrono::seconds kControlWriteLimit{1};
constexpr int kInlineBatches = 8;

// The completion of a connection's coroutine: an exception that ended it is logged.
auto logEnd(Server::Impl& server, std::string_view where) {
  return [&server, where](std::exception_ptr error) {
    if (error) logInternalError(server.log(), where, error);
  };
}

}  // namespace

WebSocketConnection::WebSocketConnection(Server::Impl& server, tcp::socket socket,
                                         const HttpRequest& request)
    : server_(server),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      forwardedFor_(firstForwardedFor(request)),
      clientAddress_(request.clientAddress),
      storage_(server.relay.Storage()),
      deleter_(dynamic_cast<AdvancedDeleter*>(&storage_)),
      querier_(dynamic_cast<AdvancedQuerier*>(&storage_)),
      preparer_(querier_ == nullptr ? dynamic_cast<PreparingQuerier*>(&storage_) : nullptr),
      rules_(eventRulesOf(server_.relay)),
      ticker_(strand_),
      closeWait_(strand_),
      taskRoom_(strand_),
      parked_(server.parking),
      sendQueue_(SendLimits{.maxQueuedBytes = server.options.maxQueuedBytes}) {}

// A connection that never ran its cleanup (the server stopped first) must not stay listed.
WebSocketConnection::~WebSocketConnection() {
  server_.listeners->removeListener(*this);
  server_.releaseConnectionSlot(clientAddress_);
}

void WebSocketConnection::run() {
  // Writes are tried at once on the strand (see writeNext); the socket must not block them.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  auto now = std::chrono::steady_clock::now();
  deadline_ = now + server_.options.readDeadline;
  nextPing_ = now + server_.options.pingPeriod;
  // Posted, not run here: the caller holds clientsMu, and a read that ends at once runs the
  // cleanup, which takes it.
  net::post(strand_, [self = shared_from_this()] {
    net::co_spawn(
        self->strand_, [self]() { return self->readLoop(); },
        logEnd(self->server_, "a WebSocket reader"));
    self->armTicker();
  });
}

nostr::Status WebSocketConnection::push(std::span<Outgoing> items, Writer writer) {
  // Null only while the connection is being destroyed: nothing can be sent any more.
  auto self = weak_from_this().lock();
  if (!self) return nostr::Fail("websocket: connection gone");
  SendQueue::Pushed pushed = sendQueue_.PushAll(items);
  if (pushed == SendQueue::Pushed::kStartWriter) {
    if (writer == Writer::kHere) {
      writeBatches(false);
    } else {
      server_.requestWrite(std::move(self));
    }
  }
  if (pushed == SendQueue::Pushed::kOverBound) postCloseSocket();
  return pushStatus(pushed);
}

nostr::Status WebSocketConnection::pushControl(uint8_t opcode, std::string payload) {
  if (payload.size() > 125) return nostr::Fail("websocket: invalid control frame");
  SendQueue::Pushed pushed = sendQueue_.PushControl(opcode, std::move(payload));
  if (pushed == SendQueue::Pushed::kStartWriter) {
    net::post(strand_, [self = shared_from_this()] { self->writeNext(); });
  }
  if (pushed == SendQueue::Pushed::kOverBound) postCloseSocket();
  return pushStatus(pushed);
}

void WebSocketConnection::startWriting() {
  net::dispatch(strand_, [self = shared_from_this()] { self->writeNext(); });
}

void WebSocketConnection::writeNext() { writeBatches(true); }

void WebSocketConnection::writeBatches(bool onStrand) {
  // Most batches fit the socket buffer at once: they are written here, in one system call, and
  // only what does not fit goes to an asynchronous write. A reply then costs no hand-over to an
  // I/O thread at all.
  for (int round = 0; round < kInlineBatches; ++round) {
    auto batch = sendQueue_.Take();
    if (!batch) return;
    std::vector<net::const_buffer> buffers = batch->Buffers();
    boost::system::error_code error;
    std::size_t written = sendNow(buffers, error);
    if (!error && written == net::buffer_size(buffers) && !batch->hasClose) continue;
    // The rest, and what a failure or a close frame sets off, is the strand's work.
    if (onStrand) {
      finishBatch(std::move(batch), std::move(buffers), written, error);
    } else {
      net::post(strand_, [self = shared_from_this(), batch = std::move(batch),
                          buffers = std::move(buffers), written, error]() mutable {
        self->finishBatch(std::move(batch), std::move(buffers), written, error);
      });
    }
    return;
  }
  // Let the strand's other work run before the next batches.
  net::post(strand_, [self = shared_from_this()] { self->writeNext(); });
}

std::size_t WebSocketConnection::sendNow(const std::vector<net::const_buffer>& buffers,
                                         boost::system::error_code& error) {
  // Held so that the strand cannot close the descriptor (and the system hand its number to
  // another connection) while another thread writes to it.
  nostr::MutexLock lock(socketMu_);
  if (!socket_.is_open()) {
    error = net::error::bad_descriptor;
    return 0;
  }
  return sendGathered(socket_.native_handle(), buffers, error);
}

void WebSocketConnection::finishBatch(std::shared_ptr<SendBatch> batch,
                                      std::vector<net::const_buffer> buffers, std::size_t written,
                                      boost::system::error_code error) {
  if (error || written == net::buffer_size(buffers)) {
    onWritten(error, *batch);
    return;
  }
  dropWritten(buffers, written);
  net::async_write(
      socket_, buffers,
      [self = shared_from_this(), batch](const boost::system::error_code& error, std::size_t) {
        self->onWritten(error, *batch);
      });
}

void WebSocketConnection::onWritten(const boost::system::error_code& error,
                                    const SendBatch& batch) {
  if (batch.hasClose) closeWait_.cancel();
  if (error) {
    sendQueue_.Fail();
    if (batch.hasPing && !stopped_) {
      server_.log().Errorf("error writing ping: " + error.message() + "; closing websocket");
    }
    closeSocket();
    return;
  }
  writeNext();
}

void WebSocketConnection::closeSocket() {
  taskRoom_.cancel();
  nostr::MutexLock lock(socketMu_);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void WebSocketConnection::postCloseSocket() {
  net::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
}

void WebSocketConnection::closeForShutdown() { closeWith(server_.options.shutdownCloseCode); }

void WebSocketConnection::closeWith(int code) {
  // Once: a second close would find the first's frame queued and close the socket under it.
  if (closingByServer_.exchange(true)) return;
  net::co_spawn(
      strand_,
      [self = shared_from_this(), code]() -> net::awaitable<void> {
        co_await self->sendClose(closePayload(code, ""));
        self->closeSocket();
      },
      logEnd(server_, "a WebSocket close"));
}

// Queues a close frame and waits until it is written or a second has passed.
net::awaitable<void> WebSocketConnection::sendClose(std::string payload) {
  if (!pushControl(kOpClose, std::move(payload))) co_return;
  closeWait_.expires_after(kControlWriteLimit);
  co_await closeWait_.async_wait(kAsTuple);
}

// A peer that pings and never reads would have its pongs pile up: reading waits while more
// than a few are unsent, so its pings stay in the network's buffers instead of our memory.
net::awaitable<void> WebSocketConnection::waitForPongsToGo() {
  if (sendQueue_.PendingControl() <= kMaxPendingPongs) co_return;
  net::steady_timer pause(strand_);
  while (sendQueue_.PendingControl() > kMaxPendingPongs && !sendQueue_.Closed()) {
    pause.expires_after(kPongWait);
    co_await pause.async_wait(kAsTuple);
  }
}

// Reads what the socket has. While no unparsed bytes are held, the wait for the socket runs with
// the read buffer given back, so an idle connection holds none.
net::awaitable<boost::system::error_code> WebSocketConnection::readMore() {
  for (;;) {
    std::span<char> space = readBuffer_.Space();
    boost::system::error_code error;
    std::size_t n = socket_.read_some(net::buffer(space.data(), space.size()), error);
    readBuffer_.Commit(n);
    if (error != net::error::would_block && error != net::error::try_again) co_return error;
    readBuffer_.ReleaseIfEmpty();
    auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
    if (waitError) co_return waitError;
  }
}

net::awaitable<boost::system::error_code> WebSocketConnection::readPayload(
    std::string& out, const FrameHeader& header) {
  std::size_t start = out.size();
  out.resize(start + header.length);
  std::string_view held = readBuffer_.Data();
  std::size_t have = std::min<std::size_t>(held.size(), header.length);
  std::memcpy(out.data() + start, held.data(), have);
  readBuffer_.Consume(have);
  if (have < header.length) {
    auto [error, n] = co_await net::async_read(
        socket_, net::buffer(out.data() + start + have, header.length - have), kAsTuple);
    if (error) co_return error;
  }
  unmaskPayload(out.data() + start, header.length, header.mask, 0);
  co_return boost::system::error_code{};
}

net::awaitable<ReadEnd> WebSocketConnection::readMessages() {
  using End = ReadEnd;
  std::string message;
  bool inMessage = false;
  for (;;) {
    FrameHeader header;
    HeaderParse parsed;
    while ((parsed = parseFrameHeader(readBuffer_.Data(), header)) == HeaderParse::kNeedMore) {
      auto error = co_await readMore();
      if (error == net::error::eof) co_return End{End::kNetwork, kCloseAbnormal, {}};
      if (error) co_return End{};
    }
    if (parsed == HeaderParse::kBadLength) {
      co_return End{End::kProtocol, kCloseProtocolError, "invalid frame length"};
    }
    if (auto end = checkFrame(header, inMessage, message.size(), server_.options.maxMessageBytes)) {
      co_return std::move(*end);
    }
    bool control = header.opcode >= kOpClose;
    readBuffer_.Consume(header.size);

    if (!control) {
      if (auto error = co_await readPayload(message, header)) co_return End{};
      inMessage = !header.fin;
      if (header.fin) {
        dispatch(std::move(message));
        message = std::string();
        co_await waitForTaskRoom();
      }
      continue;
    }
    std::string payload;
    if (auto error = co_await readPayload(payload, header)) co_return End{};
    if (header.opcode == kOpPing) {
      (void)pushControl(kOpPong, std::move(payload));
      co_await waitForPongsToGo();
    } else if (header.opcode == kOpPong) {
      deadline_ = std::chrono::steady_clock::now() + server_.options.readDeadline;
    } else {
      co_return closeFrameEnd(payload);
    }
  }
}

// Where the message task that runs now parks its REQ: the connection's parked requests, and a
// resume that goes back to its message pool. A REQ that parks holds its id in order_ (unless
// its message holds it already, let through from behind another), so the REQs and CLOSEs of
// that id sent meanwhile wait behind it.
class TaskParking final : public RequestParking {
 public:
  TaskParking(WebSocketConnection& connection, std::optional<std::string> heldId)
      : connection_(connection), heldId_(std::move(heldId)) {}

  Parked Park(std::shared_ptr<ParkedRequest> request) override {
    ParkedRequest& parked = *request;
    const Parked added = connection_.parked_.Add(std::move(request));
    if (added != Parked::kYes) return added;
    // Both before the task arrives, after which `ready` may resume it.
    if (!heldId_) {
      connection_.order_.Hold(parked.id);
      heldId_ = parked.id;
    }
    parked.resume = [weak = connection_.weak_from_this(),
                     heldId = heldId_](std::shared_ptr<ParkedRequest> ready) mutable {
      if (auto connection = weak.lock()) {
        connection->resumeParked(std::move(ready), std::move(heldId));
      }
    };
    return Parked::kYes;
  }
  void Unpark(const ParkedRequest& request) override { (void)connection_.parked_.Take(request); }

  // The id this message holds in order_, to be given back when it is over.
  const std::optional<std::string>& heldId() const { return heldId_; }

 private:
  WebSocketConnection& connection_;
  std::optional<std::string> heldId_;
};

void WebSocketConnection::dispatch(std::string message) {
  // Each message is its own task; the reader goes on unless the connection's bound is reached.
  inFlight_.fetch_add(1);
  // A REQ or CLOSE of an id that a parked REQ holds waits behind it, and goes into the pool
  // when that one is over. Its id is read only while some id is held.
  if (order_.AnyHeld()) {
    std::optional<std::string> id = orderedIdOf(message);
    if (id && !order_.Enter(*id, message)) return;
  }
  held_.store(true);
  const std::size_t bytes = message.size();
  auto self = shared_from_this();
  bool queued = server_.pool.SubmitOrHold(
      [self, message = std::move(message)] { self->runMessage(message, std::nullopt); }, bytes,
      [self] {
        self->held_.store(false);
        self->wakeReader();
      });
  if (queued) held_.store(false);
}

template <typename Body>
void WebSocketConnection::runGuarded(RequestParking* parking, Body&& body) {
  ClientContext context{.ws = *this,
                        .storage = storage_,
                        .deleter = deleter_,
                        .querier = querier_,
                        .relay = server_.relay,
                        .log = server_.log(),
                        .rules = rules_,
                        .listeners = *server_.listeners,
                        .preparer = preparer_,
                        .parking = parking};
  try {
    body(context);
  } catch (...) {
    // The client hears of it as of any message that could not be handled.
    logInternalError(server_.log(), "a client message", std::current_exception());
    (void)WriteJSON(noticeMessage("error: internal error"));
  }
}

void WebSocketConnection::runMessage(std::string_view message, std::optional<std::string> heldId) {
  TaskParking parking(*this, std::move(heldId));
  bool over = true;
  runGuarded(&parking,
             [&](const ClientContext& context) { over = handleClientMessage(context, message); });
  if (over) finishMessage(parking.heldId());
}

void WebSocketConnection::resumeParked(std::shared_ptr<ParkedRequest> request,
                                       std::optional<std::string> heldId) {
  // From the storage's thread: the rest is a message task. Taken out only there, so a close
  // meanwhile still drops the request.
  (void)server_.pool.Submit(
      [self = shared_from_this(), request = std::move(request), heldId = std::move(heldId)] {
        if (!self->parked_.Take(*request)) return;  // closed meanwhile
        self->runGuarded(
            nullptr, [&](const ClientContext& context) { resumeClientMessage(context, *request); });
        self->finishMessage(heldId);
      });
}

void WebSocketConnection::finishMessage(const std::optional<std::string>& heldId) {
  if (heldId) {
    if (std::optional<std::string> next = order_.Done(*heldId)) {
      submitHeld(std::move(*next), *heldId);
      return;  // the message's place in flight passes to the next
    }
  }
  messageDone();
}

void WebSocketConnection::submitHeld(std::string message, std::string id) {
  (void)server_.pool.Submit(
      [self = shared_from_this(), message = std::move(message), id = std::move(id)]() mutable {
        self->runMessage(message, std::move(id));
      });
}

void WebSocketConnection::messageDone() {
  // Only the task that frees the last place can find the reader waiting for one.
  if (inFlight_.fetch_sub(1) == kMaxMessagesInFlight) wakeReader();
}

void WebSocketConnection::wakeReader() {
  net::post(strand_, [self = shared_from_this()] { self->taskRoom_.cancel(); });
}

bool WebSocketConnection::taskRoomFull() const {
  return inFlight_.load() >= kMaxMessagesInFlight || held_.load();
}

// Wakes come from wakeReader on the strand, so none can slip between the test and the wait.
net::awaitable<void> WebSocketConnection::waitForTaskRoom() {
  if (!taskRoomFull()) co_return;
  const auto pausedAt = std::chrono::steady_clock::now();
  readPaused_ = true;
  while (taskRoomFull() && socket_.is_open()) {
    taskRoom_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await taskRoom_.async_wait(kAsTuple);
  }
  readPaused_ = false;
  deadline_ += std::chrono::steady_clock::now() - pausedAt;
  ticker_.cancel();  // the ticker sets its next wake-up by the moved deadline
}

net::awaitable<void> WebSocketConnection::readLoop() {
  ReadEnd end;
  try {
    end = co_await readMessages();
  } catch (...) {
    // Ends like a failed read, so the connection is still cleaned up.
    logInternalError(server_.log(), "a WebSocket reader", std::current_exception());
    end = ReadEnd{};
  }
  if (auto reply = closeReply(end)) co_await sendClose(std::move(*reply));
  if (isUnexpectedClose(end)) {
    server_.log().Warningf("unexpected close error from " + forwardedFor_ + ": " +
                           closeErrorText(end.code, end.reason));
  }
  cleanup();
}

// The ticker: a ping every period, and the read deadline that only pongs renew. A plain timer
// callback rather than a coroutine, so an idle connection keeps no coroutine frame for it.
void WebSocketConnection::armTicker() {
  ticker_.expires_at(readPaused_ ? nextPing_ : std::min(nextPing_, deadline_));
  ticker_.async_wait(
      [self = shared_from_this()](const boost::system::error_code&) { self->onTick(); });
}

void WebSocketConnection::onTick() {
  if (stopped_) return;
  auto now = std::chrono::steady_clock::now();
  if (!readPaused_ && now >= deadline_) {
    closeSocket();
    return;
  }
  if (now >= nextPing_) {
    nextPing_ = now + server_.options.pingPeriod;
    if (auto sent = WriteMessage(kPing, {}); !sent) {
      server_.log().Errorf("error writing ping: " + sent.error().message() + "; closing websocket");
      closeSocket();
      return;
    }
  }
  armTicker();
}

void WebSocketConnection::cleanup() {
  stopped_ = true;
  ticker_.cancel();
  server_.removeClient(shared_from_this());
  sendQueue_.Close();
  closeSocket();
  // Nothing more can reach the client: parked REQs and the messages behind them are dropped,
  // and with them what their storage still fetches.
  parked_.Close();
  order_.Clear();
}

}  // namespace quobin
