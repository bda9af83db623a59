#include "bridge/store.h"

#include <algorithm>

#include "bridge/feed_keys.h"
#include "bridge/feed_lookup.h"
#include "bridge/relay.h"
#include "feeds/event_conversion.h"

namespace bridge {

namespace {

bool wantsKind(const nostr::Filter& filter, int64_t kind) {
  return !filter.kinds || std::ranges::find(*filter.kinds, kind) != filter.kinds->end();
}

bool withinTimes(const nostr::Filter& filter, const nostr::Timestamp& at) {
  if (filter.since && at < *filter.since) return false;
  if (filter.until && at > *filter.until) return false;
  return true;
}

}  // namespace

nostr::Status store::DeleteEvent(const std::string&, const std::string&) {
  return nostr::Fail("blocked: we can't delete any events");
}

nostr::Status store::Init() { return {}; }

nostr::Status store::SaveEvent(const nostr::Event&) {
  return nostr::Fail("blocked: we don't accept any events");
}

nostr::Result<std::vector<nostr::Event>> store::QueryEvents(nostr::Filter& filter) {
  std::vector<nostr::Event> result;
  if (filter.ids || !filter.tagConditions.empty() || !filter.authors) return result;
  const bool wantsProfile = wantsKind(filter, nostr::kKindSetMetadata);
  const bool wantsNotes = wantsKind(filter, nostr::kKindTextNote);
  for (const std::string& author : *filter.authors) {
    std::optional<RegisteredFeed> registered = lookupFeed(relay_, author);
    if (!registered) continue;
    const feeds::Feed& feed = *registered->feed;
    const std::string key = entitySigningKey(registered->entity, relay_.secret());
    if (wantsProfile) {
      nostr::Event profile = feeds::feedToSetMetadata(author, feed);
      // A profile outside the window drops the whole feed from this filter.
      if (!withinTimes(filter, profile.created_at)) continue;
      relay_.signer().Sign(profile, key);
      result.push_back(std::move(profile));
    }
    if (!wantsNotes) continue;
    int64_t newest = 0;
    for (const feeds::FeedItem& item : feed.Items) {
      nostr::Event note = feeds::itemToTextNote(author, item);
      if (!withinTimes(filter, note.created_at)) continue;
      relay_.signer().Sign(note, key);
      if (note.created_at > nostr::Timestamp::FromUnix(newest)) newest = note.created_at.Unix();
      result.push_back(std::move(note));
    }
    relay_.lastEmitted().Set(registered->entity.URL, newest);
  }
  return result;
}

}  // namespace bridge
