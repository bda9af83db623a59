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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/websocket_frames.h"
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

// A first-in first-out list of Outgoing that holds no memory while empty (a std::deque always
// keeps a block), so an idle connection's queues cost nothing. Not locked: SendQueue guards it.
class OutgoingList {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  const Outgoing& operator[](std::size_t i) const { return items_[head_ + i]; }
  void push_back(Outgoing item) { items_.push_back(std::move(item)); }
  // Appends the first `count` items to `out` and drops them here: a whole list handed to an
  // empty `out` moves its storage, not its items.
  void MoveFront(std::size_t count, std::vector<Outgoing>& out);
  void clear();

 private:
  std::vector<Outgoing> items_;
  std::size_t head_ = 0;  // items before it were taken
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

  explicit SendQueue(SendLimits limits);

  // A message (also a ping) at the back of the queue; its bytes count toward the bound.
  Pushed Push(Outgoing item) { return PushAll(std::span(&item, 1)); }
  // Push of every item, in order, under one lock: all of them are queued, or none.
  Pushed PushAll(std::span<Outgoing> items);
  // A pong or close frame ahead of every queued message. A close frame closes the queue. Pongs
  // count toward the slow-consumer bound like messages.
  Pushed PushControl(uint8_t opcode, std::string payload);
  // The next batch for the writer with frame headers written; null when there is nothing
  // left, and the writer counts as stopped. A close frame drops everything still queued.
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

 private:
  const SendLimits limits_;
  nostr::Mutex mutex_;
  OutgoingList control_ GUARDED_BY(mutex_);  // pongs and close frames go first
  OutgoingList queue_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::size_t controlBytes_ GUARDED_BY(mutex_) = 0;  // of control_, counted toward the bound
  bool writing_ GUARDED_BY(mutex_) = false;  // a writer runs or is being started
  bool closing_ GUARDED_BY(mutex_) = false;  // no data may follow
};

// What a write that pushed returns: success unless the push was refused.
nostr::Status pushStatus(SendQueue::Pushed pushed);

}  // namespace quobin
