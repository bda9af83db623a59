#pragma once
// The app page's front page as it is written (the framework's HttpBodyProducer): its start, a
// page of at most kFeedsPerPage registry records in key order after the key the visitor asked
// for, then its end with a link to the next page when more follow. As for the classic page,
// each block reads the registry in a short walk of its own (kRecordsPerWalk records, whose
// entries are written once the walk is over), so no read stays open while a block goes out and
// a reader that stops holds one block. Records that do not decode are left out; a failed walk
// ends the list with the entries written so far. One body serves one response; the web context
// must outlive it.

#include <cstddef>
#include <string>

#include "bridge/web/app_page.h"

namespace bridge {

struct WebContext;

class AppPageBody {
 public:
  static constexpr std::size_t kFeedsPerPage = 100;
  static constexpr std::size_t kRecordsPerWalk = 25;

  // `after`: the key whose successors the page lists ("" from the first).
  AppPageBody(const WebContext& web, AppAddresses addresses, std::string after);

  // Appends the next block to `block`; false once it held the page's end.
  bool operator()(std::string& block);

 private:
  const WebContext* web_;
  AppAddresses addresses_;
  std::string from_;  // the first key not yet read
  std::size_t listed_ = 0;
  bool started_ = false;
};

}  // namespace bridge
