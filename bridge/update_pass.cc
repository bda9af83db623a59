/*
 * Resolves each author of the listening filters to a registered feed and queues that feed's newer
 * notes. runUpdatePass chooses filters and authors, and putNewerNotes handles one feed. Both this
 * pass and query answers set the last-emitted mark, keyed by feed URL, so a note already returned
 * to a query can count as sent here.
 */
#include "bridge/update_pass.h"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/feed_events.h"
#include "bridge/feed_keys.h"
#include "bridge/feed_lookup.h"
#include "bridge/relay.h"

namespace bridge {

namespace {

// False when the queue closed and nothing more can be delivered.
bool putNewerNotes(Relay& relay, const std::string& author, const RegisteredFeed& registered) {
  const std::string key = entitySigningKey(registered.entity, relay.secret());
  const std::string& url = registered.entity.URL;
  const FeedEvents events(relay.policy(), relay.firstSeen(), author, url, *registered.feed);
  for (std::size_t i = 0; i < registered.feed->Items.size(); ++i) {
    nostr::Event note = events.Note(i);
    // Read again for every item: each sent note moves the mark.
    std::optional<int64_t> last = relay.lastEmitted().Get(url);
    // With a mark of 100, a note dated 100 is skipped and one dated 101 goes out; without a mark
    // every note does. Skipped notes cost no signature.
    if (last && note.created_at <= nostr::Timestamp::FromUnix(*last)) continue;
    relay.signer().Sign(note, key);
    const int64_t sentAt = note.created_at.Unix();
    if (!relay.updates().Put(std::move(note))) return false;
    // Set only after the put succeeded, so a closed queue leaves the mark below the undelivered
    // note.
    relay.lastEmitted().Set(url, sentAt);
  }
  return true;
}

}  // namespace

void runUpdatePass(Relay& relay) {
  const std::vector<nostr::Filter> filters = relay.ListeningFilters();
  relay.log().Print(fmt::format("checking for updates; {} filters active", filters.size()));
  for (const nostr::Filter& filter : filters) {
    if (filter.kinds &&
        std::ranges::find(*filter.kinds, nostr::kKindTextNote) == filter.kinds->end()) {
      continue;
    }
    if (!filter.authors) continue;
    for (const std::string& author : *filter.authors) {
      std::optional<RegisteredFeed> registered = lookupFeed(relay, author);
      if (!registered) continue;
      if (!putNewerNotes(relay, author, *registered)) return;
    }
  }
}

}  // namespace bridge
