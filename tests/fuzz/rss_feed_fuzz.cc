// The feed reader with whole documents: format detection, the XML declaration and encodings,
// then RSS reading (the seeds are RSS 0.9x, 1.0 and 2.0 documents) and conversion into events.

#include <cstddef>
#include <cstdint>

#include "feeds/feed_reader.h"
#include "tests/fuzz/feed_checks.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto feed = feeds::readFeed(tavrin_fuzz::asText(data, size));
  if (!feed) {
    FUZZ_CHECK(!feed.error().message().empty());
    return 0;
  }
  tavrin_fuzz::checkConversion(*feed);
  return 0;
}
