#pragma once
// Strict UTF-8 decoding of one character, shared by the JSON writers and the quoting of texts.
// Stateless; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace nostr {

struct Utf8Char {
  char32_t cp;       // the character; U+FFFD when `valid` is false
  std::size_t size;  // bytes taken: 1 for a byte that starts no valid sequence
  bool valid;
};

// Decodes the character at the start of `text` (not empty). Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are invalid and take one byte.
Utf8Char decodeUtf8(std::string_view text);

// `text` with every byte that starts no valid sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Appends the UTF-8 form of `cp` (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace nostr
