/*
 * Reads the system clock and splits its nanosecond count into the two fields.
 */
#include "nostr/timestamp.h"

namespace nostr {

Timestamp Timestamp::Now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so -1 ns must become second -1 plus 999'999'999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  return Timestamp{seconds, static_cast<uint32_t>(nanos)};
}

}  // namespace nostr
