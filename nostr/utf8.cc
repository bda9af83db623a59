/*
 * Decodes, encodes and repairs UTF-8. decodeUtf8 picks the sequence length from the first byte and
 * checks the following bytes before combining their bits. toValidUtf8 steps through a text by the
 * size each decode reports, copying valid sequences and substituting the rest.
 */
#include "nostr/utf8.h"

namespace nostr {
namespace {

// Size 1 makes a caller's loop move on by one byte, so a valid character right after a bad byte is
// still found.
constexpr Utf8Char kInvalid{0xFFFD, 1, false};

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Utf8Char decodeUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Read without a length check, which is why the text must not be empty.
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  // Covers stray continuation bytes (0x80 to 0xBF) and 0xC0 and 0xC1, which could only start
  // overlong forms.
  if (b0 < 0xC2) return kInvalid;
  if (b0 < 0xE0) {
    if (n < 2 || !isContinuation(s[1])) return kInvalid;
    // C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (s[1] & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    // Second byte bounds exclude overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    // The length test comes first, so a truncated sequence is rejected before the missing bytes
    // are read.
    if (n < 3 || s[1] < lo || s[1] > hi || !isContinuation(s[2])) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), 3, true};
  }
  if (b0 < 0xF5) {
    // Second byte bounds exclude overlong forms (F0) and values above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || s[1] < lo || s[1] > hi || !isContinuation(s[2]) || !isContinuation(s[3])) {
      return kInvalid;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 |
                                  (s[3] & 0x3F)),
            4, true};
  }
  return kInvalid;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII is copied without a decoder call.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const Utf8Char ch = decodeUtf8(text.substr(i));
    if (ch.valid) {
      out.append(text.substr(i, ch.size));
    } else {
      // One replacement per bad byte: a truncated E2 82 becomes two U+FFFD, six bytes, so the
      // output can outgrow the reserved size.
      appendUtf8(out, 0xFFFD);
    }
    i += ch.size;
  }
  return out;
}

}  // namespace nostr
