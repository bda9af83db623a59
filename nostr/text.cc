/*
 * Converts between raw bytes and their hex, percent-encoded and quoted forms. The decoders check
 * each digit with hexValue and give up at the first bad one, without returning partial output.
 * quoteText walks its input one UTF-8 character at a time and leaves the choice of escape to
 * appendQuotedChar, while the encoders work byte by byte.
 */
#include "nostr/text.h"

#include <fmt/format.h>

#include "nostr/json_writer.h"
#include "nostr/utf8.h"

namespace nostr {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, keeping leading zeros: value 0x7 with two
// digits uses shifts 4 and 0 and gives 07.
void appendHexEscape(std::string& out, char prefix, char32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

void appendQuotedChar(std::string& out, char32_t cp) {
  // Must run before the printable test: the quote and the backslash are printable and would
  // otherwise go out unescaped.
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (isPrintable(cp)) {
    appendUtf8(out, cp);
  } else if (cp < 0x20 || cp == 0x7F) {
    appendHexEscape(out, 'x', cp, 2);
  } else if (cp < 0x10000) {
    appendHexEscape(out, 'u', cp, 4);
  } else {
    appendHexEscape(out, 'U', cp, 8);
  }
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4", i is 0 and 2 >= 2, so the result is
      // nullopt.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own increment skips the '%'.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  // Stops before an unpaired last digit, so a bad digit in an earlier pair is reported in
  // preference to the odd length.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // The offset only: the text may be a private key, which errors must not repeat.
      return Fail(fmt::format("invalid hex digit at offset {}", hi < 0 ? i : i + 1));
    }
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (hex.size() % 2 != 0) return Fail("odd length hex string");
  return out;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = decodeUtf8(text.substr(i));
    if (ch.valid) {
      appendQuotedChar(out, ch.cp);
    } else {
      // Takes the byte from the text, because ch.cp is only U+FFFD here and the original value
      // would be lost.
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
    }
    i += ch.size;
  }
  out.push_back('"');
  return out;
}

std::string percentEncode(std::string_view text, std::string_view alsoKept) {
  // Percent escapes use uppercase digits, unlike the lowercase table shared by the other
  // functions.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x80 up are escaped even if `alsoKept` lists them, which keeps the output ASCII.
    const bool unreserved =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' ||
        (c < 0x80 && alsoKept.find(static_cast<char>(c)) != std::string_view::npos);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace nostr
