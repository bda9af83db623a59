// Lenient feed dates: every layout, zone abbreviations and the time-zone database lookups.
// Property: a date read has a sub-second part below one second.

#include <cstddef>
#include <cstdint>

#include "feeds/date_reader.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto instant = feeds::parseFeedDate(tavrin_fuzz::asText(data, size));
  if (instant) FUZZ_CHECK(instant->nanos < 1'000'000'000u);
  return 0;
}
