#include "bridge/store.h"

#include <algorithm>
#include <span>

#include "bridge/feed_keys.h"
#include "bridge/feed_lookup.h"
#include "bridge/relay.h"
#include "framework/relay_messages.h"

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
  return nostr::Fail(std::string(quobin::kBlockedPrefix) + "we can't delete any events");
}

nostr::Status store::Init() { return {}; }

nostr::Status store::SaveEvent(const nostr::Event&) {
  return nostr::Fail(std::string(quobin::kBlockedPrefix) + "we don't accept any events");
}

nostr::Result<std::vector<nostr::Event>> store::QueryEvents(nostr::Filter& filter) {
  std::vector<nostr::Event> result;
  if (filter.ids || !filter.tagConditions.empty() || !filter.authors) return result;
  const bool wantsProfile = wantsKind(filter, nostr::kKindSetMetadata);
  const bool wantsNotes = wantsKind(filter, nostr::kKindTextNote);
  const EventPolicy& policy = relay_.policy();
  for (const std::string& author : *filter.authors) {
    std::optional<RegisteredFeed> registered = lookupFeed(relay_, author);
    if (!registered) continue;
    const std::string key = entitySigningKey(registered->entity, relay_.secret());
    // The profile first, then one note per item.
    auto events =
        relay_.signedFeeds().Events(author, registered->entity.URL, registered->feed, key);
    const std::span<const nostr::Event> notes = std::span(*events).subspan(1);
    if (wantsProfile) {
      const nostr::Event& profile = events->front();
      if (withinTimes(filter, profile.created_at)) {
        result.push_back(profile);
      } else if (!policy.eachEventInWindow) {
        continue;  // a profile outside the window drops the whole feed from this filter
      }
    }
    if (!wantsNotes) continue;
    int64_t newest = 0;
    for (const nostr::Event& note : notes) {
      if (!withinTimes(filter, note.created_at)) continue;
      if (note.created_at > nostr::Timestamp::FromUnix(newest)) newest = note.created_at.Unix();
      result.push_back(note);
    }
    relay_.lastEmitted().Set(registered->entity.URL, newest);
  }
  if (policy.newestFirst) {
    std::ranges::stable_sort(result, std::ranges::greater{}, &nostr::Event::created_at);
  }
  return result;
}

}  // namespace bridge
