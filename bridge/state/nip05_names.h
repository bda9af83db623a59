#pragma once
// NIP-05 names of the registered feeds: a short, stable name per feed, derived from its URL, by
// which Nostr clients find the feed as name@relay-domain.
//
// Kept in the "nip05_names" space of the registry's store, both ways: "n/<name>" holds the
// feed's public key and "k/<pubkey>" its name, written together in one transaction. A name,
// once given, never changes. Safe from any thread; assignments are serialised so that two
// feeds never get the same name.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/state/feed_registry.h"
#include "bridge/state/key_value_store.h"
#include "nostr/error.h"
#include "nostr/thread_annotations.h"

namespace bridge {

// How a name longer than 40 characters is cut: at 40 characters, or before the last "." or "-"
// within them (a whole host label or word), when that keeps more than half.
enum class NameCut { kAtLength, kAtWord };

// Host and path of `url`, lower case, "www." dropped, every run of characters outside
// [a-z0-9._-] as one "-", at most 40 characters: "https://www.Example.com/blog/feed.xml" gives
// "example.com-blog-feed.xml". Never empty.
std::string nameSlugFromUrl(std::string_view url, NameCut cut = NameCut::kAtLength);

class FeedNames {
 public:
  // Opens (creates) the names' space in `store`, which must outlive the names; new names are
  // cut as `cut` says.
  static nostr::Result<std::unique_ptr<FeedNames>> Open(KeyValueStore& store,
                                                        NameCut cut = NameCut::kAtLength);

  // The feed's name, given the first time: the slug of `url`, or, when another feed has it,
  // the slug with "-" and the first 4 (then 6, 8, ...) hex digits of the key.
  nostr::Result<std::string> Assign(std::string_view pubkey, std::string_view url);
  // Names every registry record that has none yet (feeds registered before names existed),
  // in one transaction. Records that do not decode are left alone.
  nostr::Status AssignMissing(const FeedRegistry& registry);

  // Takes the name from a feed removed from the registry; a feed registered again at the URL
  // gets it back, being the first to ask for it.
  nostr::Status Forget(std::string_view pubkey);

  std::optional<std::string> NameOf(std::string_view pubkey) const;
  // `name` is compared in lower case, as NIP-05 names are.
  std::optional<std::string> KeyOf(std::string_view name) const;
  // KeyOf, with the failure of a read that failed apart from no such name (nullopt).
  nostr::Result<std::optional<std::string>> FindKeyOf(std::string_view name) const;

 private:
  FeedNames(KeyValueSpace& space, NameCut cut) : space_(space), cut_(cut) {}
  // The first name for the key that `taken` does not claim.
  std::string freeName(std::string_view pubkey, std::string_view url,
                       const std::function<bool(const std::string&)>& taken) const;

  KeyValueSpace& space_;
  const NameCut cut_;
  nostr::Mutex assignMu_;  // guards no member: one assignment at a time reads and writes space_
};

}  // namespace bridge
