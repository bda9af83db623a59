#pragma once
// One upgraded WebSocket connection: the reader task, the ping ticker with the read deadline,
// the writer that drains its SendQueue with one write in flight, and the cleanup.
//
// Owned by shared pointers: the server's `clients` set, its own coroutines and any message task
// still running. Socket work runs on the connection's strand. The Write* operations may be
// called from any thread: they push to the send queue and never block; a reply that finds no
// write in flight is written at once by the thread that pushed it, as far as the socket takes
// it. A connection whose unsent bytes pass ServerOptions::maxQueuedBytes is closed as a slow
// consumer.
//
// At most kMaxMessagesInFlight messages of one connection are in flight at once (waiting in the
// pool, running, parked for their storage, or waiting behind an earlier one of their id): with
// that many, or while the pool holds its last message back, the reader stops reading, so the
// next messages wait in the network's buffers, in order. That wait is ours, not the peer's: it
// does not count against the read deadline. A REQ or CLOSE sent while a REQ of its id is parked
// takes effect after it (message_order.h); the connection's cleanup drops its parked REQs.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/listeners.h"
#include "framework/message_order.h"
#include "framework/parked_requests.h"
#include "framework/read_buffer.h"
#include "framework/send_queue.h"
#include "framework/server_impl.h"
#include "framework/websocket_frames.h"

namespace quobin {

class WebSocketConnection final : public Subscriber,
                                  public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(Server::Impl& server, tcp::socket socket, const HttpRequest& request);
  ~WebSocketConnection() override;

  // Starts the reader and the ticker on the strand. Called once, under clientsMu.
  void run();
  // disconnectAllClients: a close frame with ServerOptions::shutdownCloseCode (at most 1 s;
  // whole messages only, the one being written goes first), then the network connection is
  // closed. Any thread.
  void closeForShutdown();
  // The same with close code `code`, for a connection the server ends on its own. Only the
  // first call of either does anything.
  void closeWith(int code);
  const std::string& clientAddress() const { return clientAddress_; }
  // From the I/O threads: starts the writer on the strand (inline when the strand is free).
  void startWriting();

  nostr::Status WriteJSON(std::string_view json) override;
  nostr::Status WriteAllJSON(std::vector<std::string> messages) override;
  nostr::Status WriteMessage(MessageType type, std::string payload) override;
  bool Closed() override;
  nostr::Status WriteShared(std::shared_ptr<const std::string> message) override;
  nostr::Status WriteEventShared(std::string head,
                                 std::shared_ptr<const std::string> event) override;

 private:
  // Who writes when a push finds no writer running. kHere: the pushing thread, at once, unless
  // the socket is full (replies: no hand-off). kIoThreads: the I/O threads, started in groups
  // (the fan-out, which pushes under the registry lock to many connections).
  enum class Writer { kHere, kIoThreads };
  nostr::Status push(Outgoing item, Writer writer) { return push(std::span(&item, 1), writer); }
  nostr::Status push(std::span<Outgoing> items, Writer writer);
  nostr::Status pushControl(uint8_t opcode, std::string payload);
  void writeNext();
  void writeBatches(bool onStrand);
  std::size_t sendNow(const std::vector<net::const_buffer>& buffers,
                      boost::system::error_code& error);
  void finishBatch(std::shared_ptr<SendBatch> batch, std::vector<net::const_buffer> buffers,
                   std::size_t written, boost::system::error_code error);
  void onWritten(const boost::system::error_code& error, const SendBatch& batch);
  void closeSocket();
  void postCloseSocket();

  net::awaitable<void> readLoop();
  net::awaitable<ReadEnd> readMessages();
  net::awaitable<boost::system::error_code> readMore();
  net::awaitable<void> waitForPongsToGo();
  net::awaitable<void> waitForTaskRoom();
  bool taskRoomFull() const;
  void messageDone();
  void wakeReader();
  net::awaitable<boost::system::error_code> readPayload(std::string& out,
                                                        const FrameHeader& header);
  void armTicker();
  void onTick();
  net::awaitable<void> sendClose(std::string payload);
  void dispatch(std::string message);
  // The body of a message task; `heldId`: the id it holds in order_ (it waited behind a parked
  // REQ of that id), if any.
  void runMessage(std::string_view message, std::optional<std::string> heldId);
  // Runs `body` with this connection's context; an exception ends here, as a NOTICE.
  template <typename Body>
  void runGuarded(RequestParking* parking, Body&& body);
  void resumeParked(std::shared_ptr<ParkedRequest> request, std::optional<std::string> heldId);
  // A message is over: the next waiting behind the id it held goes into the pool in its place,
  // else its place frees.
  void finishMessage(const std::optional<std::string>& heldId);
  void submitHeld(std::string message, std::string id);
  void cleanup();

  Server::Impl& server_;
  net::any_io_executor strand_;
  // Strand only, but for sendNow, which may write from any thread while it holds the writer's
  // role; closing takes socketMu_ too.
  tcp::socket socket_;
  nostr::Mutex socketMu_;
  const std::string forwardedFor_;   // of the upgrade request, for the unexpected-close line
  const std::string clientAddress_;  // whose connection slot this is
  std::atomic<bool> closingByServer_{false};  // closeWith ran
  quobin::Storage& storage_;
  AdvancedDeleter* const deleter_;
  AdvancedQuerier* const querier_;
  PreparingQuerier* const preparer_;  // null when querier_ is set
  const EventRules rules_;

  static constexpr std::size_t kReadBufferBytes = 1024;

  // Strand only.
  ReadBuffer readBuffer_{kReadBufferBytes};
  net::steady_timer ticker_;
  net::steady_timer closeWait_;
  net::steady_timer taskRoom_;                      // the paused reader waits on it
  std::chrono::steady_clock::time_point deadline_;  // renewed by pongs only
  std::chrono::steady_clock::time_point nextPing_;
  bool stopped_ = false;     // cleanup ran
  bool readPaused_ = false;  // waiting for task room: no deadline

  // Any thread.
  std::atomic<std::size_t> inFlight_{0};  // message tasks queued or running
  std::atomic<bool> held_{false};         // the pool holds this connection's last message

  ParkedRequests parked_;
  MessageOrder order_;

  SendQueue sendQueue_;

  friend class TaskParking;
};

}  // namespace quobin
