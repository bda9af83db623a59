#include "bridge/publish/publish_queue.h"

namespace bridge {

std::size_t PublishQueue::EventBytes(const nostr::Event& event) {
  std::size_t bytes = sizeof(nostr::Event) + event.id.size() + event.pubkey.size() +
                      event.content.size() + event.sig.size();
  for (const nostr::Tag& tag : event.tags) {
    bytes += sizeof(nostr::Tag);
    for (const std::string& value : tag) bytes += sizeof(std::string) + value.size();
  }
  return bytes;
}

void PublishQueue::PushFeed(const std::string& feedKey) {
  nostr::MutexLock lock(mu_);
  if (!feedsQueued_.insert(feedKey).second) return;
  work_.emplace_back(FeedWork{feedKey});
}

bool PublishQueue::holdLocked(const nostr::Event& event) {
  const std::size_t bytes = EventBytes(event);
  if (eventBytes_ + bytes <= maxEventBytes_) {
    eventBytes_ += bytes;
    return true;
  }
  // Rebuilt from the feed when its turn comes: the feed's newest notes include this one.
  if (feedsQueued_.insert(event.pubkey).second) work_.emplace_back(FeedWork{event.pubkey});
  return false;
}

void PublishQueue::PushEvent(nostr::Event event) {
  nostr::MutexLock lock(mu_);
  if (feedsQueued_.contains(event.pubkey)) return;  // the whole feed goes anyway
  if (holdLocked(event)) work_.emplace_back(EventWork{std::move(event)});
}

void PublishQueue::PushBackFront(nostr::Event event) {
  nostr::MutexLock lock(mu_);
  if (feedsQueued_.contains(event.pubkey)) return;
  if (holdLocked(event)) work_.emplace_front(EventWork{std::move(event)});
}

std::optional<PublishWork> PublishQueue::Pop() {
  nostr::MutexLock lock(mu_);
  if (work_.empty()) return std::nullopt;
  PublishWork work = std::move(work_.front());
  work_.pop_front();
  if (auto* feed = std::get_if<FeedWork>(&work)) {
    feedsQueued_.erase(feed->feedKey);
  } else {
    eventBytes_ -= EventBytes(std::get<EventWork>(work).event);
  }
  return work;
}

std::size_t PublishQueue::size() const {
  nostr::MutexLock lock(mu_);
  return work_.size();
}

std::size_t PublishQueue::eventBytes() const {
  nostr::MutexLock lock(mu_);
  return eventBytes_;
}

}  // namespace bridge
