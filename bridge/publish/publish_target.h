#pragma once
// Publishing to one relay: its queue (publish_queue.h) and the loop that empties it over one
// connection at a time, on a thread of its own so that no thread of the relay ever waits for a
// target. The loop
// - opens a connection when none is open, waiting a back-off between failures that doubles from
//   `retryMin` up to `retryMax` and starts again from retryMin once the relay accepts an event;
// - keeps at most `window` events unanswered, and reads each OK: accepted (or "duplicate:")
//   counts as accepted; "rate-limited:" puts the event back and widens the gap between sends;
//   "auth-required:" puts it back until the connection authenticates; any other refusal
//   ("blocked:", "invalid:", ...) is counted rejected, logged once per feed and not retried;
// - answers an AUTH challenge (NIP-42) with a kind 22242 event signed by the relay's own
//   publishing key, and sends nothing else until the relay answers it;
// - puts every unanswered event back when the connection ends or an answer takes longer than
//   `answerTimeout`, and connects again.
// A whole feed's events are asked of `source` only when their turn comes.
// Push* and the counts are safe from any thread and never block; Step runs on one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bridge/core/process_log.h"
#include "bridge/publish/publish_queue.h"
#include "bridge/publish/relay_connection.h"
#include "nostr/clock.h"
#include "nostr/event.h"
#include "nostr/event_strings.h"

namespace bridge {

// The events a whole feed is published as: its profile, relay list and newest notes; none for
// a feed that is gone or banned. Called on a target's thread; may download the feed.
class PublishSource {
 public:
  virtual ~PublishSource() = default;
  virtual std::vector<nostr::Event> FeedEvents(const std::string& feedKey) = 0;
};

struct PublishLimits {
  std::size_t maxEventBytes = 16 << 20;
  std::size_t window = 64;
  std::chrono::milliseconds retryMin = std::chrono::seconds(1);
  std::chrono::milliseconds retryMax = std::chrono::minutes(5);
  std::chrono::milliseconds answerTimeout = std::chrono::seconds(30);
  // How long one Step waits for the relay's messages when it has nothing else to do.
  std::chrono::milliseconds idleWait = std::chrono::milliseconds(100);
};

struct PublishTargetParts {
  RelayUrl url;
  RelayDialer& dialer;
  PublishSource& source;
  // The private key (64 hex digits) that answers AUTH challenges.
  std::string authKey;
  nostr::EventStrings strings;
  const nostr::Clock& clock;
  ProcessLog& log;
  PublishLimits limits;
  // Called on the target's thread once every event of a whole feed was answered (accepted, or
  // refused for good); may be empty.
  std::function<void(const std::string& feedKey)> published;
};

class PublishTarget {
 public:
  explicit PublishTarget(PublishTargetParts parts);
  ~PublishTarget();
  PublishTarget(const PublishTarget&) = delete;
  PublishTarget& operator=(const PublishTarget&) = delete;

  void PushFeed(const std::string& feedKey) { queue_.PushFeed(feedKey); }
  void PushEvent(nostr::Event event) { queue_.PushEvent(std::move(event)); }

  // Runs the loop on a thread of its own until Stop (or destruction).
  void Start();
  void Stop();
  // One turn of the loop: connect when due, send what the window allows, read what came.
  // Returns how long the caller may wait before the next turn.
  std::chrono::milliseconds Step();

  const RelayUrl& url() const { return parts_.url; }
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
  uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }
  // Work waiting: queued feeds and events, and the events in hand (built, or sent and not
  // answered).
  std::size_t queued() const { return queue_.size() + inHand_.load(std::memory_order_relaxed); }
  bool connected() const { return connected_.load(std::memory_order_relaxed); }

 private:
  struct InFlight {
    nostr::Event event;
    std::chrono::steady_clock::time_point sentAt;
  };
  bool connect(std::chrono::steady_clock::time_point now);
  void disconnect(std::chrono::steady_clock::time_point now, std::string_view why);
  bool sendMore(std::chrono::steady_clock::time_point now);
  std::optional<nostr::Event> nextEvent();
  void handle(std::string_view message, std::chrono::steady_clock::time_point now);
  void handleOk(std::string_view id, bool accepted, std::string_view reason,
                std::chrono::steady_clock::time_point now);
  void answerAuth(std::string_view challenge, std::chrono::steady_clock::time_point now);
  void countInHand();
  // The event is answered for good: a whole feed whose last event this was is published.
  void settled(const nostr::Event& event);

  PublishTargetParts parts_;
  PublishQueue queue_;
  // The rest is the loop's own, touched by one thread at a time.
  std::unique_ptr<RelayConnection> connection_;
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_;
  std::chrono::milliseconds sendGap_{0};
  std::chrono::steady_clock::time_point sendAfter_{};
  std::deque<nostr::Event> built_;  // a whole feed's events not yet sent
  std::unordered_map<std::string, InFlight> inFlight_;
  std::optional<std::string> authId_;  // the AUTH event waiting for its OK
  std::chrono::steady_clock::time_point authSentAt_{};
  std::unordered_set<std::string> refusedFeeds_;  // logged once each
  // Per whole feed on its way, the ids of its events not yet answered.
  std::unordered_map<std::string, std::unordered_set<std::string>> whole_;
  bool failing_ = false;  // the last open failed (logged once a streak)
  std::stop_token stop_;  // the thread's, once Start ran

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> rejected_{0};
  std::atomic<std::size_t> inHand_{0};
  std::atomic<bool> connected_{false};
  std::jthread thread_;
};

}  // namespace bridge
