#include "bridge/signed_feeds.h"

#include <algorithm>

#include "bridge/feed_events.h"

namespace bridge {

namespace {

std::vector<nostr::Event> buildEvents(const FeedEvents& built, const feeds::Feed& feed) {
  std::vector<nostr::Event> events;
  events.reserve(feed.Items.size() + 1);
  events.push_back(built.Profile());
  for (std::size_t i = 0; i < feed.Items.size(); ++i) events.push_back(built.Note(i));
  return events;
}

}  // namespace

std::shared_ptr<const std::vector<nostr::Event>> SignedFeeds::Events(
    const std::string& author, const std::string& feedURL,
    const std::shared_ptr<const feeds::Feed>& feed, const std::string& privateKeyHex) {
  if (reuse_) {
    std::lock_guard lock(mu_);
    auto it = byAuthor_.find(author);
    if (it != byAuthor_.end() && it->second.feed.lock() == feed &&
        it->second.privateKeyHex == privateKeyHex) {
      return it->second.events;
    }
  }
  const FeedEvents built(policy_, firstSeen_, author, feedURL, *feed);
  auto events = std::make_shared<std::vector<nostr::Event>>(buildEvents(built, *feed));
  signer_.SignAll(*events, privateKeyHex);
  if (!reuse_) return events;
  signer_.KeepOnly(author, *events);
  std::lock_guard lock(mu_);
  byAuthor_[author] = Signed{feed, privateKeyHex, events};
  sweepLocked();
  return events;
}

void SignedFeeds::sweepLocked() {
  if (byAuthor_.size() < sweepAt_) return;
  std::erase_if(byAuthor_, [](const auto& entry) { return entry.second.feed.expired(); });
  // Amortised: the next sweep waits until the map has doubled again.
  sweepAt_ = std::max<size_t>(64, 2 * byAuthor_.size());
}

}  // namespace bridge
