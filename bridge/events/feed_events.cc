#include "bridge/events/feed_events.h"

#include <unordered_map>

#include "feeds/nip01_conversion.h"
#include "feeds/nip23_conversion.h"

namespace bridge {
namespace {

// Whole seconds, so that a stored time reads back as the very instant that was used.
nostr::Timestamp nowSecond() { return nostr::Timestamp::FromUnix(nostr::Timestamp::Now().Unix()); }

}  // namespace

bool FeedEvents::isUndated(const feeds::FeedItem& item) const {
  if (policy_.believableDatesOnly) return !feeds::nip01::itemDate(item, now_);
  return !item.PublishedAt && !item.UpdatedAt;
}

bool FeedEvents::feedUndated() const {
  if (policy_.believableDatesOnly) return !feeds::nip01::believableDate({feed_.PublishedAt}, now_);
  return !feed_.PublishedAt;
}

FeedEvents::FeedEvents(const EventPolicy& policy, FirstSeenStore* firstSeen,
                       std::string_view author, std::string_view feedURL, const feeds::Feed& feed,
                       const Nip05Addresses* nip05)
    : policy_(policy),
      firstSeen_(firstSeen),
      author_(author),
      feedURL_(feedURL),
      feed_(feed),
      nip05_(nip05),
      now_(nowSecond()) {
  if (!policy_.stableTimes || firstSeen_ == nullptr) return;
  std::vector<std::string> identities;
  std::vector<std::size_t> undated;
  for (std::size_t i = 0; i < feed_.Items.size(); ++i) {
    if (!isUndated(feed_.Items[i])) continue;
    identities.push_back(feeds::nip01::itemIdentity(feed_.Items[i]));
    undated.push_back(i);
  }
  itemTimes_.assign(feed_.Items.size(), now_);
  if (identities.empty()) return;
  const std::vector<nostr::Timestamp> times = firstSeen_->ItemTimes(feedURL_, identities, now_);
  for (std::size_t j = 0; j < undated.size(); ++j) itemTimes_[undated[j]] = times[j];
}

nostr::Event FeedEvents::Profile() const {
  const bool stored = policy_.stableTimes && firstSeen_ != nullptr && feedUndated();
  const nostr::Timestamp undated =
      stored ? firstSeen_->FeedTime(feedURL_, nowSecond()) : nostr::Timestamp::Now();
  const std::string nip05 = nip05_ != nullptr ? nip05_->Of(author_) : std::string();
  return policy_.profile(author_, feed_, undated, feedURL_, nip05);
}

nostr::Event FeedEvents::Note(std::size_t index) const {
  const nostr::Timestamp undated = itemTimes_.empty() ? nostr::Timestamp::Now() : itemTimes_[index];
  return policy_.note(author_, feedURL_, feed_.Items[index], undated, policy_.noteLength);
}

std::optional<nostr::Event> FeedEvents::Article(std::size_t index) const {
  if (policy_.article == nullptr) return std::nullopt;
  const nostr::Timestamp undated = itemTimes_.empty() ? nostr::Timestamp::Now() : itemTimes_[index];
  return policy_.article(author_, feedURL_, feed_.Items[index], undated);
}

std::vector<nostr::Event> FeedEvents::Articles() const {
  std::vector<nostr::Event> articles;
  if (policy_.article == nullptr) return articles;
  std::unordered_map<std::string, std::size_t> byAddress;
  for (std::size_t i = 0; i < feed_.Items.size(); ++i) {
    std::optional<nostr::Event> article = Article(i);
    if (!article) continue;
    auto [at, fresh] =
        byAddress.try_emplace(feeds::nip23::articleIdentifier(feed_.Items[i]), articles.size());
    if (fresh) {
      articles.push_back(std::move(*article));
      continue;
    }
    nostr::Event& kept = articles[at->second];
    const bool newer =
        article->created_at > kept.created_at ||
        (article->created_at == kept.created_at &&
         nostr::eventId(*article, policy_.strings) < nostr::eventId(kept, policy_.strings));
    if (newer) kept = std::move(*article);
  }
  return articles;
}

bool FeedEvents::ProfileStampedEachCall() const {
  return policy_.StampedEachCall(feedUndated());
}

bool FeedEvents::NoteStampedEachCall(std::size_t index) const {
  return policy_.StampedEachCall(isUndated(feed_.Items[index]));
}

}  // namespace bridge
