// Lenient feed dates: every layout, zone abbreviations and the time-zone database lookups.
// Property: a date read has a sub-second part below one second, with or without nip01's rules
// (zones in any case, comments and folded white space).

#include <cstddef>
#include <cstdint>

#include "feeds/date_reader.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto instant = feeds::parseFeedDate(tavrin_fuzz::asText(data, size));
  if (instant) FUZZ_CHECK(instant->nanos < 1'000'000'000u);
  const feeds::DateRules nip01{.northAmericanZones = true, .anyCaseZones = true, .comments = true};
  auto lenient = feeds::parseFeedDate(tavrin_fuzz::asText(data, size), nip01);
  if (lenient) FUZZ_CHECK(lenient->nanos < 1'000'000'000u);
  return 0;
}
