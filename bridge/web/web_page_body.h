#pragma once
// The web page's body as it is written: the page's start, then the registry's records in
// ascending key order, then the page's end, handed out a block at a time (the framework's
// HttpBodyProducer). Each block reads the registry in a short walk of its own from the key where
// the last one stopped, so no read stays open while a block goes out and the page never sits
// whole in memory. A block holds about kBlockBytes of markup (more only by one row).
//
// Rows are in key order and each record appears once; one that is written while the page goes
// out may or may not appear, as the walks are not one snapshot. Records that do not decode are
// left out; a failed walk ends the table with the rows written so far. One body serves one
// response; the registry and the page must outlive it.

#include <cstddef>
#include <string>

namespace bridge {

class FeedRegistry;
class WebPage;

class WebPageBody {
 public:
  static constexpr std::size_t kBlockBytes = 64 << 10;
  static constexpr std::size_t kRecordsPerWalk = 256;

  WebPageBody(const FeedRegistry& registry, const WebPage& page)
      : registry_(&registry), page_(&page) {}

  // Appends the next block to `block`; false once it held the page's end.
  bool operator()(std::string& block);

 private:
  const FeedRegistry* registry_;
  const WebPage* page_;
  bool started_ = false;
  std::string from_;  // the first key not yet read
};

}  // namespace bridge
