#pragma once
// Whole numbers read from text that others wrote (a feed, a hub's query, an HTTP header, a
// stored record) that decide how long to wait or how many of something to take. Such a number
// may be anything a sender likes; read through here it saturates at a bound the caller names,
// so the arithmetic that follows (a time point plus an interval in nanoseconds, a lease times
// nine tenths) stays in range. Stateless; safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nostr {

// Longer than any interval worth waiting (ten years: also the longest POLL_MIN and POLL_MAX),
// yet under a twentieth of what a clock's nanoseconds reach, so a time point plus it stays in
// range.
inline constexpr std::chrono::seconds kLongestWait{10LL * 365 * 86'400};

// The whole of `text` as a decimal whole number from 0, at most `largest` (0 or more): a
// larger one, even past the range of int64_t, reads as `largest`. nullopt for anything else:
// empty text, blanks, a '+', a fraction, other characters, a number below 0.
std::optional<int64_t> readBoundedCount(std::string_view text, int64_t largest);

// `value` seconds clamped to [0, largest], for a count of seconds already held as a number.
std::chrono::seconds boundedSeconds(int64_t value, std::chrono::seconds largest = kLongestWait);

}  // namespace nostr
