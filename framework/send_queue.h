#pragma once
// The outgoing side of one WebSocket connection, without its socket: the ordered queue of
// messages, the control frames (pongs, the close frame) that overtake it, the byte bound that
// marks a slow consumer, and the batches that one gathered write carries.
//
// Owned by its connection. Every member is safe from any thread (one mutex inside). At most one
// writer runs at a time: a push that finds no writer running answers kStartWriter, and the
// writer then calls Take until it returns null, which marks the writer stopped again. After a
// close frame, a write failure or Close, nothing more is queued.

#include <array>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/websocket_frames.h"
#include "nostr/clock.h"
#include "nostr/error.h"
#include "nostr/thread_annotations.h"

namespace quobin {

// Closes a fan-out EVENT message whose head and shared event bytes are sent apart.
inline constexpr std::string_view kEventTail = "]\n";

// One message or control frame to send. Its payload is `head`, then the shared bytes, then
// kEventTail when `eventTail` is set.
struct Outgoing {
  uint8_t opcode = kOpText;
  std::string head;                           // escaped bytes, or a control payload
  std::shared_ptr<const std::string> shared;  // escaped bytes shared between connections
  bool eventTail = false;
  std::array<char, 10> frame{};  // the frame header, written by Take
  std::size_t frameSize = 0;
  std::size_t bytes() const;
};

// What one write carries: control frames first, then queued messages, each with its header.
struct SendBatch {
  std::vector<Outgoing> items;
  bool hasPing = false;   // a write failure is then logged as a failed ping
  bool hasClose = false;  // the close frame is the last thing ever sent
  // The bytes on the wire, in order, for one gathered write; valid while the batch lives.
  std::vector<boost::asio::const_buffer> Buffers() const;
};

// Drops the first `written` bytes from `buffers` (what a partial write already sent).
void dropWritten(std::vector<boost::asio::const_buffer>& buffers, std::size_t written);

// A first-in first-out list of Outgoing whose deque exists only while the list is in use (an
// empty std::deque still keeps a block): SendQueue drops it from a quiet connection, so an idle
// connection's lists cost nothing, and keeps it on a busy one, whose pushes then allocate no
// more than a deque's do. Not locked: SendQueue guards it.
class OutgoingList {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  const Outgoing& operator[](std::size_t i) const { return (*items_)[i]; }
  void push_back(Outgoing item);
  // Moves the first `count` items to the back of `out`.
  void MoveFront(std::size_t count, std::vector<Outgoing>& out);
  // Drops every item and the storage.
  void clear() { items_.reset(); }
  bool HoldsStorage() const { return items_ != nullptr; }

 private:
  std::unique_ptr<std::deque<Outgoing>> items_;
};

struct SendLimits {
  std::size_t maxQueuedBytes = 8 * 1024 * 1024;  // unsent message bytes before slow consumer
  // One batch carries at most this much, so one connection never hogs its I/O thread.
  std::size_t batchBytes = 256 * 1024;
  std::size_t batchMessages = 256;
};

class SendQueue {
 public:
  enum class Pushed {
    kQueued,       // a writer is already running and will take it
    kStartWriter,  // queued; the caller must start the writer
    kClosed,       // refused: a close frame went first, or the connection ended
    kOverBound,    // refused, and the queue is now closed: the peer reads too slowly
  };

  // `clock` tells a busy connection from a quiet one (see Take).
  explicit SendQueue(SendLimits limits, const nostr::Clock& clock = nostr::SystemClock::Instance());

  // A message (also a ping) at the back of the queue; its bytes count toward the bound.
  Pushed Push(Outgoing item) { return PushAll(std::span(&item, 1)); }
  // Push of every item, in order, under one lock: all of them are queued, or none.
  Pushed PushAll(std::span<Outgoing> items);
  // A pong or close frame ahead of every queued message. A close frame closes the queue. Pongs
  // count toward the slow-consumer bound like messages.
  Pushed PushControl(uint8_t opcode, std::string payload);
  // The next batch for the writer with frame headers written; null when there is nothing
  // left, and the writer counts as stopped. A close frame drops everything still queued. A
  // writer that stops within kBusyGap of its last stop keeps the lists' storage for the next
  // pushes; one that stops after a quiet spell gives it back.
  std::shared_ptr<SendBatch> Take();
  // A write failed: drops everything, the writer stops, nothing more is queued.
  void Fail();
  // The connection ended: nothing more is queued.
  void Close();
  // True once nothing more can be queued (closed, failed or over the bound).
  bool Closed();
  // Control frames waiting for the writer. A peer that pings but never reads makes this grow:
  // its connection stops reading while it is high.
  std::size_t PendingControl();
  // Whether the lists hold storage while empty (the writer's last stop came soon after another).
  bool HoldsStorage();

  static constexpr std::chrono::seconds kBusyGap{1};

 private:
  void writerStoppedLocked() REQUIRES(mutex_);

  const SendLimits limits_;
  const nostr::Clock& clock_;
  nostr::Mutex mutex_;
  OutgoingList control_ GUARDED_BY(mutex_);  // pongs and close frames go first
  OutgoingList queue_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::size_t controlBytes_ GUARDED_BY(mutex_) = 0;  // of control_, counted toward the bound
  bool writing_ GUARDED_BY(mutex_) = false;          // a writer runs or is being started
  bool closing_ GUARDED_BY(mutex_) = false;          // no data may follow
  // When the writer last stopped; none before its first stop.
  std::optional<std::chrono::steady_clock::time_point> lastStop_ GUARDED_BY(mutex_);
};

// What a write that pushed returns: success unless the push was refused.
nostr::Status pushStatus(SendQueue::Pushed pushed);

}  // namespace quobin
