#include "bridge/live/update_pass.h"

#include <fmt/format.h>

#include <algorithm>

namespace bridge {

namespace {

// Signs `event` and puts it on the queue unless it is banned; false when the queue closed.
bool putSigned(const UpdatePassParts& parts, nostr::Event event, const std::string& key) {
  parts.events.Sign(event, key);
  const bool banned = parts.moderation != nullptr && parts.moderation->IsBannedEvent(event.id);
  return banned || parts.updates.Put(std::move(event));
}

// Whether the filter may ask for notes, or, with articles, for articles.
bool namesItems(const nostr::Filter& filter, const EventPolicy& policy) {
  if (!filter.kinds) return true;
  return std::ranges::any_of(*filter.kinds, [&policy](int64_t kind) {
    return kind == nostr::kKindTextNote ||
           (kind == nostr::kKindLongFormArticle && policy.article != nullptr);
  });
}

// False when the queue closed and nothing more can be delivered. The article of each newer
// note follows it.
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
    const int64_t sentAt = note.created_at.Unix();
    if (!putSigned(parts, std::move(note), key)) return false;
    if (std::optional<nostr::Event> article = events.Article(i)) {
      if (!putSigned(parts, std::move(*article), key)) return false;
    }
    parts.lastEmitted.Set(url, sentAt);
  }
  return true;
}

}  // namespace

void runUpdatePass(const UpdatePassParts& parts, const std::vector<nostr::Filter>& filters) {
  parts.log.Print(fmt::format("checking for updates; {} filters active", filters.size()));
  for (const nostr::Filter& filter : filters) {
    if (!namesItems(filter, parts.events.policy())) continue;
    if (!filter.authors) continue;
    for (const std::string& author : *filter.authors) {
      std::optional<RegisteredFeed> registered = parts.lookup.Find(author);
      if (!registered) continue;
      if (!putNewerNotes(parts, author, *registered)) return;
    }
  }
}

}  // namespace bridge
