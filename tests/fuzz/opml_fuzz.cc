// Reading OPML subscription lists, in whatever encoding they declare. Properties: a list that
// reads holds at most kMaxOpmlFeeds distinct, non-empty URLs, and written out again (when its
// texts are UTF-8 that XML can carry) it reads back the same.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bridge/web/opml_reader.h"
#include "bridge/web/opml_writer.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// What the writer cannot carry: XML 1.0 has no place for other control characters.
bool writable(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document = tavrin_fuzz::asText(data, size);
  auto feeds = bridge::readOpml(document);
  if (!feeds) return 0;
  FUZZ_CHECK(feeds->size() <= bridge::kMaxOpmlFeeds);
  std::set<std::string> urls;
  std::vector<bridge::OpmlEntry> entries;
  bool roundTrips = true;
  for (const bridge::OpmlFeed& feed : *feeds) {
    FUZZ_CHECK(!feed.xmlUrl.empty());
    FUZZ_CHECK(urls.insert(feed.xmlUrl).second);
    roundTrips = roundTrips && writable(feed.xmlUrl) && writable(feed.title) &&
                 tavrin_fuzz::isValidUtf8(feed.xmlUrl) && tavrin_fuzz::isValidUtf8(feed.title);
    entries.push_back({feed.xmlUrl, feed.title, ""});
  }
  if (!roundTrips) return 0;
  auto again = bridge::readOpml(bridge::writeOpml(entries));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == feeds->size());
  for (std::size_t i = 0; i < feeds->size(); ++i) {
    FUZZ_CHECK((*again)[i].xmlUrl == (*feeds)[i].xmlUrl);
    FUZZ_CHECK((*again)[i].title == (*feeds)[i].title);
  }
  return 0;
}
