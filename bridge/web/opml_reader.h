#pragma once
// Reading the subscription lists that feed readers export (OPML 1.0 and 2.0): every outline
// with an xmlUrl, at any depth of folders, in document order, each URL once.
//
// Bounded against hostile documents: at most kMaxOpmlBytes, kMaxOpmlFeeds feeds and
// kMaxOpmlDepth nested outlines, and no entity declarations (which would let a small document
// stand for a huge one). Beyond a bound the whole document is refused with a clear error, so an
// import never registers half of a list. Stateless; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"

namespace bridge {

inline constexpr size_t kMaxOpmlBytes = 4 << 20;
inline constexpr size_t kMaxOpmlFeeds = 10'000;
inline constexpr size_t kMaxOpmlDepth = 64;

struct OpmlFeed {
  std::string xmlUrl;
  std::string title;  // the outline's title, else its text; may be empty
};

nostr::Result<std::vector<OpmlFeed>> readOpml(std::string_view document);

}  // namespace bridge
