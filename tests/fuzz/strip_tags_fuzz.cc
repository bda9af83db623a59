// The tag stripper with arbitrary markup. Property: it only removes, so the text never grows.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/tag_stripper.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = feeds::stripTags(tavrin_fuzz::asText(data, size));
  FUZZ_CHECK(text.size() <= size);
  return 0;
}
