#include "bridge/live/update_pass.h"

#include <fmt/format.h>

#include <algorithm>

namespace bridge {

namespace {

// False when the queue closed and nothing more can be delivered.
bool putNewerNotes(const UpdatePassParts& parts, const std::string& author,
                   const RegisteredFeed& registered) {
  const std::string key = parts.events.SigningKey(registered.entity);
  const std::string& url = registered.entity.URL;
  const FeedEvents events = parts.events.Events(author, url, *registered.feed);
  for (std::size_t i = 0; i < registered.feed->Items.size(); ++i) {
    nostr::Event note = events.Note(i);
    // Read again for every item: each sent note moves the mark.
    std::optional<int64_t> last = parts.lastEmitted.Get(url);
    if (last && note.created_at <= nostr::Timestamp::FromUnix(*last)) continue;
    parts.events.Sign(note, key);
    const int64_t sentAt = note.created_at.Unix();
    const bool banned = parts.moderation != nullptr && parts.moderation->IsBannedEvent(note.id);
    if (!banned && !parts.updates.Put(std::move(note))) return false;
    parts.lastEmitted.Set(url, sentAt);
  }
  return true;
}

}  // namespace

void runUpdatePass(const UpdatePassParts& parts, const std::vector<nostr::Filter>& filters) {
  parts.log.Print(fmt::format("checking for updates; {} filters active", filters.size()));
  for (const nostr::Filter& filter : filters) {
    if (filter.kinds &&
        std::ranges::find(*filter.kinds, nostr::kKindTextNote) == filter.kinds->end()) {
      continue;
    }
    if (!filter.authors) continue;
    for (const std::string& author : *filter.authors) {
      std::optional<RegisteredFeed> registered = parts.lookup.Find(author);
      if (!registered) continue;
      if (!putNewerNotes(parts, author, *registered)) return;
    }
  }
}

}  // namespace bridge
