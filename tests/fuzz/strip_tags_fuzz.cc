// The tag stripper with arbitrary markup. Properties: it only removes, so the text never grows;
// the readable layout of the same markup is valid UTF-8 without white space at either end, and
// the prefix it gives when asked for fewer bytes is exactly the start of the whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/readable_text.h"
#include "feeds/tag_stripper.h"
#include "nostr/utf8.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = feeds::stripTags(tavrin_fuzz::asText(data, size));
  FUZZ_CHECK(text.size() <= size);
  const std::string html(tavrin_fuzz::asText(data, size));
  const std::string readable = feeds::readableText(html);
  FUZZ_CHECK(nostr::toValidUtf8(readable) == readable);
  FUZZ_CHECK(readable.empty() || (readable.front() != ' ' && readable.front() != '\n' &&
                                  readable.back() != '\n'));
  const std::string prefix = feeds::readableText(html, 16);
  FUZZ_CHECK(readable.starts_with(prefix));
  FUZZ_CHECK(feeds::characterCount(feeds::cutAtWord(readable, 20)) <= 20);
  return 0;
}
