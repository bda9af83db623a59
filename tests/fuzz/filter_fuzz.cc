// Filter decoding with whatever bytes arrive, then matching and comparing the result.
// Properties: a filter equals itself, and no event is matched when there is none.

#include <cstddef>
#include <cstdint>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

nostr::Event sampleEvent() {
  nostr::Event event;
  event.id = "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36";
  event.pubkey = "f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca";
  event.created_at = nostr::Timestamp::FromUnix(1700000000, 500'000'000);
  event.kind = 1;
  event.tags = {{"e", "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36"},
                {"p"},
                {"", "empty name"},
                {"t", "nostr", "extra"}};
  event.content = "hello";
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nostr::Event event = sampleEvent();
  auto filter = nostr::decodeFilter(tavrin_fuzz::asText(data, size));
  if (!filter) {
    FUZZ_CHECK(!filter.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(nostr::filtersEqual(*filter, *filter));
  FUZZ_CHECK(!nostr::filterMatches(*filter, nullptr));
  (void)nostr::filterMatches(*filter, &event);
  return 0;
}
