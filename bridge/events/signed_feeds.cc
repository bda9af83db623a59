#include "bridge/events/signed_feeds.h"

#include <algorithm>
#include <cstdint>

#include "bridge/events/feed_events.h"

namespace bridge {
namespace {

// The list names each relay for reading and writing alike (an "r" tag without a marker).
nostr::Event relayListEvent(const std::string& author, nostr::Timestamp at,
                            const std::vector<std::string>& relays) {
  nostr::Event event;
  event.pubkey = author;
  event.created_at = at;
  event.kind = kKindRelayList;
  for (const std::string& relay : relays) event.tags.push_back({"r", relay});
  return event;
}

// The relay list was built last; it leaves the profile-and-notes order of `events`.
void takeRelayList(SignedFeed& feed, bool none) {
  if (none) return;
  feed.relayList = std::move(feed.events.back());
  feed.events.pop_back();
}

}  // namespace

std::shared_ptr<const SignedFeed> SignedFeeds::Events(
    const std::string& author, const std::string& feedURL,
    const std::shared_ptr<const feeds::Feed>& feed, const std::string& privateKeyHex) {
  if (!reuse_) return build(author, feedURL, *feed, privateKeyHex);
  if (auto events = held(author, feed.get(), privateKeyHex)) return events;
  // The flight is named by the read of the feed: its Feed object, which the callers keep alive
  // while it runs, so the address names no other read meanwhile.
  const std::string flight = author + ' ' +
                             std::to_string(reinterpret_cast<std::uintptr_t>(feed.get())) + ' ' +
                             privateKeyHex;
  return building_.Do(flight, [&] {
    // A flight that ended just before this one began has left its events.
    if (auto events = held(author, feed.get(), privateKeyHex)) return events;
    std::shared_ptr<const SignedFeed> events = build(author, feedURL, *feed, privateKeyHex);
    nostr::MutexLock lock(mu_);
    byAuthor_[author] = Signed{feed, privateKeyHex, events};
    sweepLocked();
    return events;
  });
}

std::shared_ptr<const SignedFeed> SignedFeeds::held(const std::string& author,
                                                    const feeds::Feed* feed,
                                                    const std::string& privateKeyHex) {
  nostr::MutexLock lock(mu_);
  auto it = byAuthor_.find(author);
  if (it == byAuthor_.end() || it->second.feed.lock().get() != feed ||
      it->second.privateKeyHex != privateKeyHex) {
    return nullptr;
  }
  return it->second.events;
}

std::shared_ptr<const SignedFeed> SignedFeeds::build(const std::string& author,
                                                     const std::string& feedURL,
                                                     const feeds::Feed& feed,
                                                     const std::string& privateKeyHex) {
  // Best effort: a title not kept now is kept at the next download.
  if (titles_ != nullptr) (void)titles_->Note(author, {feed.Title, feed.Link});
  const FeedEvents built(policy_, firstSeen_, author, feedURL, feed, nip05_);
  auto out = std::make_shared<SignedFeed>();
  std::vector<nostr::Event>& events = out->events;
  std::vector<char> stamped;
  events.reserve(feed.Items.size() + 1);
  stamped.reserve(feed.Items.size() + 1);
  events.push_back(built.Profile());
  stamped.push_back(built.ProfileStampedEachCall() ? 1 : 0);
  for (std::size_t i = 0; i < feed.Items.size(); ++i) {
    events.push_back(built.Note(i));
    stamped.push_back(built.NoteStampedEachCall(i) ? 1 : 0);
  }
  // Articles come only with stable times: none is stamped at each call.
  for (nostr::Event& article : built.Articles()) {
    events.push_back(std::move(article));
    stamped.push_back(0);
  }
  if (!relayList_.empty()) {
    // Signed with the others, so that the store keeps its signature as one of the feed's.
    events.push_back(relayListEvent(author, events.front().created_at, relayList_));
    stamped.push_back(0);
  }
  // Signed as the feed's events: the store then drops the signatures of items gone from it.
  if (std::ranges::find(stamped, 1) == stamped.end()) {
    signer_.SignFeed(author, events, privateKeyHex);
    takeRelayList(*out, relayList_.empty());
    return out;
  }
  // Only the events whose time is fixed are signed now; the others wait for their call.
  std::vector<nostr::Event> fixed;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!stamped[i]) fixed.push_back(std::move(events[i]));
  }
  signer_.SignFeed(author, fixed, privateKeyHex);
  for (std::size_t i = 0, k = 0; i < events.size(); ++i) {
    if (!stamped[i]) events[i] = std::move(fixed[k++]);
  }
  stamped.resize(events.size() - (relayList_.empty() ? 0 : 1));
  out->stampedEachCall = std::move(stamped);
  takeRelayList(*out, relayList_.empty());
  return out;
}

void SignedFeeds::sweepLocked() {
  if (byAuthor_.size() < sweepAt_) return;
  std::erase_if(byAuthor_, [](const auto& entry) { return entry.second.feed.expired(); });
  // Amortised over an eighth more entries (at least 64), so that the events of feeds the
  // cache let go are not held much longer than the feeds that are still cached.
  sweepAt_ = byAuthor_.size() + std::max<size_t>(64, byAuthor_.size() / 8);
}

}  // namespace bridge
