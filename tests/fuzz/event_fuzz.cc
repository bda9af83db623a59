// Event decoding with whatever bytes arrive, then every operation that reads a decoded event.
// Properties: an encoded event decodes again, to the same encoding when its texts are valid
// UTF-8 (invalid bytes may come back as U+FFFD, after which the encoding is stable), and the
// canonical serialisation is a JSON array of six elements.

#include <cstddef>
#include <cstdint>
#include <string>

#include "nostr/event.h"
#include "nostr/json_reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool textsAreValidUtf8(const nostr::Event& event) {
  using tavrin_fuzz::isValidUtf8;
  if (!isValidUtf8(event.id) || !isValidUtf8(event.pubkey) || !isValidUtf8(event.content) ||
      !isValidUtf8(event.sig)) {
    return false;
  }
  for (const auto& tag : event.tags) {
    for (const auto& text : tag) {
      if (!isValidUtf8(text)) return false;
    }
  }
  for (const auto& [name, value] : event.extraMembers) {
    if (!isValidUtf8(name)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = nostr::decodeEvent(tavrin_fuzz::asText(data, size));
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  const std::string encoded = nostr::encodeEvent(*decoded, nostr::EventStrings::kClassic);
  auto again = nostr::decodeEvent(encoded);
  FUZZ_CHECK(again.has_value());
  const std::string reencoded = nostr::encodeEvent(*again, nostr::EventStrings::kClassic);
  if (textsAreValidUtf8(*decoded)) {
    FUZZ_CHECK(reencoded == encoded);
  } else {
    auto third = nostr::decodeEvent(reencoded);
    FUZZ_CHECK(third.has_value());
    FUZZ_CHECK(nostr::encodeEvent(*third, nostr::EventStrings::kClassic) == reencoded);
  }

  const std::string serialized = nostr::serializeEvent(*decoded, nostr::EventStrings::kClassic);
  auto elements = nostr::parseArrayElements(serialized);
  FUZZ_CHECK(elements.has_value());
  FUZZ_CHECK(elements->size() == 6);
  FUZZ_CHECK(nostr::eventId(*decoded, nostr::EventStrings::kClassic).size() == 64);

  // Unreadable keys are errors, readable ones a verdict: either way no crash.
  (void)nostr::verifySignature(*decoded, nostr::EventStrings::kClassic);
  return 0;
}
