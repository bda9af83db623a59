/*
 * Orders what one connection sends and hands it to a single writer in batches. Pushes append under
 * the mutex and tell the caller whether to start the writer; Take moves control frames, then
 * messages, into a batch and encodes their headers. The writing_ flag passes the writer role back
 * and forth, and closing_, once set, stays set.
 */
#include "framework/send_queue.h"

#include <algorithm>
#include <iterator>

namespace quobin {

std::size_t Outgoing::bytes() const {
  return head.size() + (shared ? shared->size() : 0) + (eventTail ? kEventTail.size() : 0);
}

std::vector<boost::asio::const_buffer> SendBatch::Buffers() const {
  std::vector<boost::asio::const_buffer> buffers;
  // An item yields at most four pieces: frame header, head, shared bytes and tail. The buffers
  // point into `items`, which must not change while they are in use.
  buffers.reserve(items.size() * 4);
  for (const Outgoing& item : items) {
    buffers.emplace_back(item.frame.data(), item.frameSize);
    if (!item.head.empty()) buffers.emplace_back(item.head.data(), item.head.size());
    if (item.shared) buffers.emplace_back(item.shared->data(), item.shared->size());
    if (item.eventTail) buffers.emplace_back(kEventTail.data(), kEventTail.size());
  }
  return buffers;
}

void dropWritten(std::vector<boost::asio::const_buffer>& buffers, std::size_t written) {
  std::size_t whole = 0;
  // With buffers of 10, 20 and 5 bytes and 25 written, the first is dropped, 15 remain, and the
  // second is advanced to its last 5 bytes.
  while (whole < buffers.size() && written >= buffers[whole].size()) {
    written -= buffers[whole].size();
    ++whole;
  }
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!buffers.empty()) buffers.front() += written;
}

void OutgoingList::push_back(Outgoing item) {
  if (!items_) items_ = std::make_unique<std::deque<Outgoing>>();
  items_->push_back(std::move(item));
}

void OutgoingList::MoveFront(std::size_t count, std::vector<Outgoing>& out) {
  // An unused list has no deque, so a zero count must return before items_ is dereferenced.
  if (count == 0) return;
  out.reserve(out.size() + count);
  auto end = items_->begin() + static_cast<std::ptrdiff_t>(count);
  std::move(items_->begin(), end, std::back_inserter(out));
  items_->erase(items_->begin(), end);
}

SendQueue::SendQueue(SendLimits limits, const nostr::Clock& clock)
    : limits_(limits), clock_(clock) {}

SendQueue::Pushed SendQueue::PushAll(std::span<Outgoing> items) {
  std::size_t size = 0;
  for (const Outgoing& item : items) size += item.bytes();
  nostr::MutexLock lock(mutex_);
  if (closing_) return Pushed::kClosed;
  queuedBytes_ += size;
  if (queuedBytes_ > limits_.maxQueuedBytes) {
    // Messages queued earlier stay for the running writer; only this push and later ones are
    // refused.
    closing_ = true;
    return Pushed::kOverBound;
  }
  for (Outgoing& item : items) queue_.push_back(std::move(item));
  if (writing_) return Pushed::kQueued;
  // Set under the same lock as the append, so two concurrent pushes cannot both be told to start a
  // writer.
  writing_ = true;
  return Pushed::kStartWriter;
}

SendQueue::Pushed SendQueue::PushControl(uint8_t opcode, std::string payload) {
  nostr::MutexLock lock(mutex_);
  if (closing_) return Pushed::kClosed;
  // A close frame is accepted whatever the bound; a second one is refused above as kClosed.
  if (opcode == kOpClose) {
    closing_ = true;
  } else if (queuedBytes_ + controlBytes_ + payload.size() > limits_.maxQueuedBytes) {
    closing_ = true;
    return Pushed::kOverBound;
  }
  controlBytes_ += payload.size();
  Outgoing item;
  item.opcode = opcode;
  item.head = std::move(payload);
  control_.push_back(std::move(item));
  if (writing_) return Pushed::kQueued;
  writing_ = true;
  return Pushed::kStartWriter;
}

std::shared_ptr<SendBatch> SendQueue::Take() {
  std::shared_ptr<SendBatch> batch;
  {
    nostr::MutexLock lock(mutex_);
    if (control_.empty() && queue_.empty()) {
      // The lists are found empty and the writer is marked stopped under one lock. A concurrent
      // push is therefore either seen here or gets kStartWriter, and no message is left without a
      // writer.
      writerStoppedLocked();
      return nullptr;
    }
    batch = std::make_shared<SendBatch>();
    std::size_t controls = 0;
    while (controls < control_.size() && !batch->hasClose) {
      batch->hasClose = control_[controls].opcode == kOpClose;
      controlBytes_ -= std::min(controlBytes_, control_[controls].head.size());
      ++controls;
    }
    control_.MoveFront(controls, batch->items);
    if (batch->hasClose) {
      // Nothing may follow a close frame.
      control_.clear();
      controlBytes_ = 0;
      queue_.clear();
      queuedBytes_ = 0;
    }
    std::size_t bytes = 0;
    std::size_t messages = 0;
    // The size is tested before a message is added, so one larger than batchBytes still goes out.
    // Control frames use up batchMessages but not batchBytes.
    while (messages < queue_.size() && bytes < limits_.batchBytes &&
           controls + messages < limits_.batchMessages) {
      bytes += queue_[messages].bytes();
      batch->hasPing = batch->hasPing || queue_[messages].opcode == kOpPing;
      ++messages;
    }
    queue_.MoveFront(messages, batch->items);
    // Bytes handed to the write in flight no longer count against the bound; one batch holds
    // at most batchBytes, so memory stays bounded by the two together.
    queuedBytes_ -= std::min(queuedBytes_, bytes);
  }
  // Only this call holds the batch yet, so the headers are encoded without keeping pushes waiting
  // on the mutex.
  for (Outgoing& item : batch->items) {
    item.frameSize = encodeFrameHeader(item.opcode, item.bytes(), item.frame);
  }
  return batch;
}

void SendQueue::writerStoppedLocked() {
  writing_ = false;
  const auto now = clock_.Now();
  // Allocating the storage again on every drain would cost a fan-out more than its writes.
  if (!lastStop_ || now - *lastStop_ >= kBusyGap) {
    control_.clear();
    queue_.clear();
  }
  lastStop_ = now;
}

void SendQueue::Fail() {
  nostr::MutexLock lock(mutex_);
  closing_ = true;
  writing_ = false;
  control_.clear();
  controlBytes_ = 0;
  queue_.clear();
  queuedBytes_ = 0;
}

void SendQueue::Close() {
  nostr::MutexLock lock(mutex_);
  closing_ = true;
}

bool SendQueue::Closed() {
  nostr::MutexLock lock(mutex_);
  return closing_;
}

std::size_t SendQueue::PendingControl() {
  nostr::MutexLock lock(mutex_);
  return control_.size();
}

bool SendQueue::HoldsStorage() {
  nostr::MutexLock lock(mutex_);
  return control_.HoldsStorage() || queue_.HoldsStorage();
}

nostr::Status pushStatus(SendQueue::Pushed pushed) {
  if (pushed == SendQueue::Pushed::kClosed) return nostr::Fail("websocket: close sent");
  if (pushed == SendQueue::Pushed::kOverBound) {
    return nostr::Fail("websocket: slow consumer, connection closed");
  }
  return {};
}

}  // namespace quobin
