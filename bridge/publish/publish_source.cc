#include "bridge/publish/publish_source.h"

#include <algorithm>
#include <numeric>

#include "bridge/events/feed_answer.h"

namespace bridge {

std::vector<nostr::Event> RegistryPublishSource::FeedEvents(const std::string& feedKey) {
  std::optional<RegisteredFeed> registered = parts_.lookup.Find(feedKey);
  if (!registered) return {};
  std::string key = parts_.events.SigningKey(registered->entity);
  FeedAnswer answer(
      parts_.signedFeeds.Events(feedKey, registered->entity.URL, registered->feed, key),
      parts_.events.signer(), key, parts_.clock, /*keepStamped=*/true);
  std::vector<nostr::Event> out;
  out.push_back(answer.Signed(0));
  if (const nostr::Event* relays = answer.RelayList()) out.push_back(*relays);
  // The newest notes, sent oldest first so that a relay that stops midway holds the older ones.
  std::vector<std::size_t> notes(answer.size() - 1);
  std::iota(notes.begin(), notes.end(), std::size_t{1});
  std::ranges::stable_sort(notes, std::ranges::greater{},
                           [&](std::size_t i) { return answer.Time(i); });
  if (notes.size() > parts_.backfill) notes.resize(parts_.backfill);
  std::ranges::reverse(notes);
  for (std::size_t i : notes) {
    const nostr::Event& note = answer.Signed(i);
    if (parts_.moderation != nullptr && parts_.moderation->IsBannedEvent(note.id)) continue;
    out.push_back(note);
  }
  return out;
}

}  // namespace bridge
