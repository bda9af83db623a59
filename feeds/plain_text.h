#pragma once
// Feed text as people read it in a client that shows plain text: markup removed, character
// references decoded once, white space folded, and always valid UTF-8. Stateless; safe from any
// thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace feeds {

// The text of the HTML fragment `html`: tags stripped, then references decoded once, then
// every run of white space folded into one space and the ends trimmed. Invalid UTF-8 bytes
// become U+FFFD first. At least the first `maxBytes` bytes are exact; what follows may be
// missing, so a caller that cuts there can ask for no more.
std::string plainText(std::string_view html, std::size_t maxBytes = std::string_view::npos);

// `text` cut to at most `maxBytes` bytes without splitting a UTF-8 character.
std::string_view cutAtCharacter(std::string_view text, std::size_t maxBytes);

}  // namespace feeds
