#pragma once
// The registry as an OPML 2.0 subscription list that feed readers import: one outline per feed
// with its URL, and its title while the feed is cached (else its NIP-05 name). Stateless.

#include <string>
#include <vector>

namespace bridge {

struct OpmlEntry {
  std::string xmlUrl;
  std::string title;
};

std::string writeOpml(const std::vector<OpmlEntry>& entries);

}  // namespace bridge
