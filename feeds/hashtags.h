#pragma once
// Item categories as NIP-24 hashtags. Stateless; safe from any thread.

#include <string>
#include <vector>

namespace feeds {

// At most this many hashtags per note, each at most kMaxHashtagBytes.
inline constexpr std::size_t kMaxHashtags = 16;
inline constexpr std::size_t kMaxHashtagBytes = 64;

// The hashtags of `categories`: each category (and each part of one between commas) as one
// word: references decoded, lower case, white space, "#" and punctuation other than "-" and
// "_" removed; empty ones left out, each once, in order.
std::vector<std::string> hashtagsOf(const std::vector<std::string>& categories);

}  // namespace feeds
