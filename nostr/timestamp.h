#pragma once
// Instants with nanosecond resolution over the whole signed 64-bit range of seconds.
//
// std::chrono's nanosecond clocks cover only ±292 years, but an unset time-stamp is
// 0001-01-01T00:00:00Z and feeds carry any year, so seconds and nanoseconds are kept apart.
// A plain value; any thread may use its own copies.

#include <chrono>
#include <compare>
#include <cstdint>

namespace nostr {

struct Timestamp {
  // 0001-01-01T00:00:00Z in seconds since the Unix epoch: the instant of a time-stamp never set.
  static constexpr int64_t kUnsetSeconds = -62135596800;

  int64_t seconds = kUnsetSeconds;  // whole seconds since 1970-01-01T00:00:00Z, floored
  uint32_t nanos = 0;               // 0..999'999'999, always forward from `seconds`

  static constexpr Timestamp FromUnix(int64_t seconds, uint32_t nanos = 0) {
    return Timestamp{seconds, nanos};
  }
  static Timestamp Now();

  // The written form: whole seconds since the epoch, rounded toward minus infinity.
  constexpr int64_t Unix() const { return seconds; }
  constexpr bool IsUnset() const { return seconds == kUnsetSeconds && nanos == 0; }

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

}  // namespace nostr
