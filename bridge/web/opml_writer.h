#pragma once
// The registry as an OPML 2.0 subscription list that feed readers import: one outline per feed
// with its URL, its title and its site's address (htmlUrl) while the feed is cached (else its
// NIP-05 name and no htmlUrl: the registry keeps only the URL). Stateless.

#include <string>
#include <vector>

namespace bridge {

struct OpmlEntry {
  std::string xmlUrl;
  std::string title;
  std::string htmlUrl;  // the feed's link; empty: no htmlUrl attribute
};

std::string writeOpml(const std::vector<OpmlEntry>& entries);

}  // namespace bridge
