// The Atom reader: the input is the inside of an Atom root element, so mutations stay Atom.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/feed_reader.h"
#include "tests/fuzz/feed_checks.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\">";
  body.append(tavrin_fuzz::asText(data, size));
  auto feed = feeds::readFeed(body);
  if (!feed) {
    FUZZ_CHECK(!feed.error().message().empty());
    return 0;
  }
  tavrin_fuzz::checkConversion(*feed);
  return 0;
}
