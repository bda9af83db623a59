#pragma once
// The title and site address (the feed's link, OPML's htmlUrl) of each registered feed as its
// last download gave them, kept in the "feed_titles" space of the registry's store (key: the
// feed's public key; value: the title, a NUL byte, the site address), beside the registry
// record, whose stored form stays as it is. A store written before has no such space and reads
// as having no titles. Writes happen only when a download brings other values than those kept
// (a small memory of what was written spares the reads); safe from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/state/key_value_store.h"
#include "nostr/error.h"
#include "nostr/thread_annotations.h"

namespace bridge {

struct FeedTitle {
  std::string title;
  std::string htmlUrl;
  friend bool operator==(const FeedTitle&, const FeedTitle&) = default;
};

class FeedTitles {
 public:
  // The titles in the "feed_titles" space of `store`, which must outlive them.
  static nostr::Result<std::unique_ptr<FeedTitles>> Open(KeyValueStore& store);
  explicit FeedTitles(KeyValueSpace& space) : space_(space) {}

  // Keeps `title` for the feed `pubkey` when it differs from what is kept, each text cut to
  // kMaxTitleBytes (at a character's start); an empty title and site keep nothing.
  nostr::Status Note(std::string_view pubkey, const FeedTitle& given);
  nostr::Status Forget(std::string_view pubkey);
  // Every kept title by public key: one walk, for the OPML export.
  nostr::Result<std::map<std::string, FeedTitle, std::less<>>> All() const;

 private:
  // A hostile feed's title of megabytes is kept (and remembered) no longer than this.
  static constexpr std::size_t kMaxTitleBytes = 1024;
  // Entries of what is known to be stored beyond which that memory starts again.
  static constexpr std::size_t kMaxKnown = 65'536;

  KeyValueSpace& space_;
  nostr::Mutex mutex_;
  std::unordered_map<std::string, FeedTitle> known_ GUARDED_BY(mutex_);
};

}  // namespace bridge
