// Event decoding with whatever bytes arrive, then every operation that reads a decoded event.
// Properties: an encoded event decodes again to the same encoding, and the canonical
// serialisation is a JSON array of six elements.

#include <cstddef>
#include <cstdint>
#include <string>

#include "nostr/event.h"
#include "nostr/json_reader.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = nostr::decodeEvent(tavrin_fuzz::asText(data, size));
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  const std::string encoded = nostr::encodeEvent(*decoded);
  auto again = nostr::decodeEvent(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(nostr::encodeEvent(*again) == encoded);

  const std::string serialized = nostr::serializeEvent(*decoded);
  auto elements = nostr::parseArrayElements(serialized);
  FUZZ_CHECK(elements.has_value());
  FUZZ_CHECK(elements->size() == 6);
  FUZZ_CHECK(nostr::eventId(*decoded).size() == 64);

  // Unreadable keys are errors, readable ones a verdict: either way no crash.
  (void)nostr::verifySignature(*decoded);
  return 0;
}
