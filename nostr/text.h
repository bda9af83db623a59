#pragma once
// Small text helpers shared by the libraries. Stateless; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"

namespace nostr {

// The value of each byte as a hex digit (either case), or -1: one load per digit, since ids,
// keys and signatures are decoded for every event signed or looked up.
inline constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<signed char>(c - 'A' + 10);
  return values;
}();

// The value of the hex digit `c` (either case), or -1.
inline int hexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// `text` with each %XX decoded (either case) and, when `plusIsSpace` (query strings), each '+'
// read as a space; nullopt for a '%' without two hex digits after it.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Lowercase hex of `bytes`.
std::string hexEncode(std::string_view bytes);
// Bytes of a hex text (either case); an error for odd length or a non-hex digit.
Result<std::string> hexDecode(std::string_view hex);

// `text` in double quotes with '"', '\\' and non-printable characters as backslash escapes
// (\a \b \f \n \r \t \v, \xNN for invalid UTF-8 bytes, \uNNNN, \UNNNNNNNN): the %q form of
// log lines and error texts.
std::string quoteText(std::string_view text);

// `text` for a URL query or a form: ASCII letters, digits, -_.~ and the bytes of `alsoKept`
// stay, every other byte is %XX.
std::string percentEncode(std::string_view text, std::string_view alsoKept = {});

}  // namespace nostr
