// The JSON Feed reader: the input continues an object that already names the version, so
// most mutations stay JSON Feed documents.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/feed_reader.h"
#include "tests/fuzz/feed_checks.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body = "{\"version\":\"https://jsonfeed.org/version/1.1\",";
  body.append(tavrin_fuzz::asText(data, size));
  auto feed = feeds::readFeed(body);
  if (!feed) {
    FUZZ_CHECK(!feed.error().message().empty());
    return 0;
  }
  tavrin_fuzz::checkConversion(*feed);
  return 0;
}
