#pragma once
// What one target relay still has to receive, within a bound on memory. Two kinds of work: a
// whole feed (its profile, relay list and newest notes, rebuilt from the feed when its turn
// comes; only its key is kept) and single events (new items as they appear). Events are held
// while their bytes fit `maxEventBytes`; beyond that an event is dropped and its feed queued
// whole instead, so a target that is away for long costs a key per feed, not its events.
// A feed already queued whole is queued once. Safe from any thread; nothing here blocks.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "nostr/event.h"
#include "nostr/thread_annotations.h"

namespace bridge {

struct FeedWork {
  std::string feedKey;  // the registry key, 64 hex digits
};

struct EventWork {
  nostr::Event event;
};

using PublishWork = std::variant<FeedWork, EventWork>;

class PublishQueue {
 public:
  explicit PublishQueue(std::size_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

  void PushFeed(const std::string& feedKey);
  void PushEvent(nostr::Event event);
  // An event sent but not answered, put back first in line (a lost connection, a relay that
  // asked us to slow down).
  void PushBackFront(nostr::Event event);
  // The next work, oldest first; nullopt when there is none.
  std::optional<PublishWork> Pop();

  std::size_t size() const;
  std::size_t eventBytes() const;

  // The bytes an event is counted at: its texts and a share for the structure around them.
  static std::size_t EventBytes(const nostr::Event& event);

 private:
  bool holdLocked(const nostr::Event& event) REQUIRES(mu_);

  const std::size_t maxEventBytes_;
  mutable nostr::Mutex mu_;
  std::deque<PublishWork> work_ GUARDED_BY(mu_);
  std::unordered_set<std::string> feedsQueued_ GUARDED_BY(mu_);
  std::size_t eventBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge
