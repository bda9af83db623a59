#include "nostr/bounded_count.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace nostr {

std::optional<int64_t> readBoundedCount(std::string_view text, int64_t largest) {
  const char* const end = text.data() + text.size();
  int64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (stop != end) return std::nullopt;
  // Digits past the range of int64_t: as large as the caller allows, unless they were negative.
  if (error == std::errc::result_out_of_range) {
    if (text.front() == '-') return std::nullopt;
    return largest;
  }
  if (error != std::errc() || value < 0) return std::nullopt;
  return std::min(value, largest);
}

std::chrono::seconds boundedSeconds(int64_t value, std::chrono::seconds largest) {
  return std::chrono::seconds(std::clamp<int64_t>(value, 0, largest.count()));
}

}  // namespace nostr
