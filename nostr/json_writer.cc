#include "nostr/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "nostr/utf8.h"

namespace nostr {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kPrintableRanges[] = {
#include "nostr/printable_table.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t unit) {
  const char escape[6] = {'\\',
                          'u',
                          kHexDigits[(unit >> 12) & 0xF],
                          kHexDigits[(unit >> 8) & 0xF],
                          kHexDigits[(unit >> 4) & 0xF],
                          kHexDigits[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// The bytes that force the escaped form of the event rule.
constexpr std::array<bool, 256> kForcesEscaping = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Two-character escapes of the event rule; 0 where the byte has none.
constexpr std::array<char, 128> kShortEscapes = [] {
  std::array<char, 128> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

void appendEscapedEventText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (kShortEscapes[byte] != 0) {
        out.push_back('\\');
        out.push_back(kShortEscapes[byte]);
      } else if (byte < 0x20 || byte == 0x7F) {
        appendUnicodeEscape(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    const Utf8Char ch = decodeUtf8(text.substr(i));
    if (ch.valid && isPrintable(ch.cp)) {
      out.append(text.substr(i, ch.size));
    } else if (ch.cp <= 0xFFFF) {
      appendUnicodeEscape(out, ch.cp);
    } else {
      const char32_t v = ch.cp - 0x10000;
      appendUnicodeEscape(out, 0xD800 + (v >> 10));
      appendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
    }
    i += ch.size;
  }
}

// Writes the characters that an HTML page or a JavaScript source could misread as \u escapes:
// <, >, &, U+2028, U+2029, and invalid UTF-8 bytes as \ufffd. `escapeAscii` handles every other
// ASCII byte and returns false when it wrote nothing.
template <typename EscapeAscii>
void appendHtmlSafeBytes(std::string& out, std::string_view text, EscapeAscii escapeAscii) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '<' || byte == '>' || byte == '&') {
        appendUnicodeEscape(out, byte);
      } else if (!escapeAscii(out, byte)) {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    const Utf8Char ch = decodeUtf8(text.substr(i));
    if (!ch.valid || ch.cp == 0x2028 || ch.cp == 0x2029) {
      appendUnicodeEscape(out, ch.cp);
    } else {
      out.append(text.substr(i, ch.size));
    }
    i += ch.size;
  }
}

void appendNumber(std::string& out, double number) {
  // JSON has no infinities or NaN; decoding never makes them, but a built value might.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // Exponent form only for very small and very large magnitudes, as JavaScript writes them.
  const double magnitude = std::fabs(number);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, format);
  std::size_t size = end - buffer;
  // "1e-07" becomes "1e-7".
  if (exponent && size >= 4 && buffer[size - 4] == 'e' && buffer[size - 3] == '-' &&
      buffer[size - 2] == '0') {
    buffer[size - 2] = buffer[size - 1];
    --size;
  }
  out.append(buffer, size);
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* end = std::end(kPrintableRanges);
  const auto* it =
      std::upper_bound(std::begin(kPrintableRanges), end, cp,
                       [](char32_t c, const CodePointRange& r) { return c < r.first; });
  if (it == std::begin(kPrintableRanges)) return false;
  return cp <= (it - 1)->last;
}

void appendEventString(std::string& out, std::string_view text) {
  const bool verbatim = std::none_of(text.begin(), text.end(), [](char c) {
    return kForcesEscaping[static_cast<unsigned char>(c)];
  });
  out.push_back('"');
  if (verbatim) {
    out.append(text);
  } else {
    appendEscapedEventText(out, text);
  }
  out.push_back('"');
}

void appendHtmlSafeString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendHtmlSafeBytes(out, text, [](std::string& o, unsigned char byte) {
    switch (byte) {
      case '"':
        o += "\\\"";
        return true;
      case '\\':
        o += "\\\\";
        return true;
      case '\n':
        o += "\\n";
        return true;
      case '\r':
        o += "\\r";
        return true;
      case '\t':
        o += "\\t";
        return true;
      default:
        if (byte >= 0x20) return false;
        appendUnicodeEscape(o, byte);
        return true;
    }
  });
  out.push_back('"');
}

void appendMessageEscaped(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size());
  appendHtmlSafeBytes(out, json, [](std::string&, unsigned char) { return false; });
}

void appendJsonValue(std::string& out, const JsonValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendHtmlSafeString(out, v);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            appendJsonValue(out, v[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [name, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            appendHtmlSafeString(out, name);
            out.push_back(':');
            appendJsonValue(out, member);
          }
          out.push_back('}');
        }
      },
      value.value);
}

}  // namespace nostr
