/*
 * Writes strings, numbers and value trees as JSON text appended to a caller's buffer. Event
 * strings go through appendEventString or appendNip01String, which differ in the bytes they
 * escape; generic values go through appendJsonValue, whose strings also have <, > and & written as
 * escapes. The string writers share one pattern: a block test shows that a stretch of bytes needs
 * no change, and a byte-wise loop handles the rest. Each block test must therefore report at least
 * every byte that its loop would change, or that byte is copied raw.
 */
#include "nostr/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <type_traits>

#include "nostr/utf8.h"

namespace nostr {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// isPrintable runs a binary search over this table, so the ranges must stay in ascending order and
// must not overlap.
constexpr CodePointRange kPrintableRanges[] = {
#include "nostr/printable_table.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Blocks of bytes at a time: whether a block holds a byte that forces the escaped form, or one
// that the escaped form does not simply copy. SSE2 where the target has it, else eight-byte
// words; both are exact, so the byte-wise code only runs where a block really hits.
#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

__m128i loadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The unsigned minimum with 0x1F equals the byte itself exactly when the byte is at most 0x1F:
// 0x0A stays 0x0A and matches, while 0x41 and 0xC3 become 0x1F and do not. A signed less-than
// would take bytes from 0x80 up as negative and report them too.
__m128i forcingBytes(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

bool forcesEscaping(const char* p) { return _mm_movemask_epi8(forcingBytes(loadBlock(p))) != 0; }

bool needsAttention(const char* p) {
  const __m128i v = loadBlock(p);
  const __m128i hits = _mm_or_si128(forcingBytes(v), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return _mm_movemask_epi8(_mm_or_si128(hits, v)) != 0;  // the sign bit marks non-ASCII bytes
}

__m128i htmlBytes(__m128i v) {
  const __m128i html = _mm_or_si128(
      _mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  return _mm_or_si128(html, v);  // the sign bit marks non-ASCII bytes
}

bool rewritesInMessage(const char* p) { return _mm_movemask_epi8(htmlBytes(loadBlock(p))) != 0; }

bool rewritesInHtmlSafeString(const char* p) {
  const __m128i v = loadBlock(p);
  return _mm_movemask_epi8(_mm_or_si128(htmlBytes(v), forcingBytes(v))) != 0;
}
#else
constexpr std::size_t kBlock = 8;
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t loadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
// Marks bytes below `bound` by their high bit. 0x1F - 0x20 borrows and leaves that bit set, 0x41 -
// 0x20 = 0x21 does not, and ~word removes bytes from 0x80 up. A borrow can also mark the byte
// above a real hit, so the result is fit for a test against zero but not for finding positions.
constexpr uint64_t bytesBelow(uint64_t word, unsigned char bound) {
  return (word - kOnes * bound) & ~word & kHighBits;
}
// A byte equal to `value` becomes zero under the xor, and the rest is the test of bytesBelow with
// a bound of 1.
constexpr uint64_t bytesEqual(uint64_t word, unsigned char value) {
  const uint64_t x = word ^ (kOnes * value);
  return (x - kOnes) & ~x & kHighBits;
}
uint64_t forcingBytes(uint64_t word) {
  return bytesBelow(word, 0x20) | bytesEqual(word, '"') | bytesEqual(word, '\\');
}
bool forcesEscaping(const char* p) { return forcingBytes(loadWord(p)) != 0; }
bool needsAttention(const char* p) {
  const uint64_t word = loadWord(p);
  return (forcingBytes(word) | bytesEqual(word, 0x7F) | (word & kHighBits)) != 0;
}
uint64_t htmlBytes(uint64_t word) {
  return bytesEqual(word, '<') | bytesEqual(word, '>') | bytesEqual(word, '&') | (word & kHighBits);
}
bool rewritesInMessage(const char* p) { return htmlBytes(loadWord(p)) != 0; }
bool rewritesInHtmlSafeString(const char* p) {
  const uint64_t word = loadWord(p);
  return (htmlBytes(word) | forcingBytes(word)) != 0;
}
#endif

// Writes four digits from the low 16 bits; a code point above 0xFFFF must be split first, as
// appendEscapedCharacter does.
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

// What the escaped form does with each byte: copy it, escape it, or decode a non-ASCII character.
enum class ByteClass : unsigned char { kCopy, kEscape, kNonAscii };

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = ByteClass::kEscape;
  table['"'] = ByteClass::kEscape;
  table['\\'] = ByteClass::kEscape;
  table[0x7F] = ByteClass::kEscape;
  for (int c = 0x80; c < 0x100; ++c) table[c] = ByteClass::kNonAscii;
  return table;
}();

void appendEscapedByte(std::string& out, unsigned char byte) {
  if (kShortEscapes[byte] != 0) {
    const char escape[2] = {'\\', kShortEscapes[byte]};
    out.append(escape, 2);
  } else {
    appendUnicodeEscape(out, byte);
  }
}

void appendEscapedCharacter(std::string& out, char32_t cp) {
  if (cp <= 0xFFFF) {
    appendUnicodeEscape(out, cp);
  } else {
    const char32_t v = cp - 0x10000;
    appendUnicodeEscape(out, 0xD800 + (v >> 10));
    appendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
  }
}

// Runs of bytes that stay as they are (ASCII and printable characters) are copied at once.
void appendEscapedEventText(std::string& out, std::string_view text) {
  // The bytes from `run` up to `i` have been looked at but not yet written. Each escape first
  // flushes them, then `run` moves past the escaped character.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + kBlock <= text.size() && !needsAttention(text.data() + i)) {
      i += kBlock;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    const ByteClass kind = kByteClasses[byte];
    if (kind == ByteClass::kCopy) {
      ++i;
      continue;
    }
    if (kind == ByteClass::kNonAscii) {
      const Utf8Char ch = decodeUtf8(text.substr(i));
      if (ch.valid && isPrintable(ch.cp)) {
        i += ch.size;
        continue;
      }
      out.append(text.substr(run, i - run));
      appendEscapedCharacter(out, ch.cp);
      i += ch.size;
    } else {
      out.append(text.substr(run, i - run));
      appendEscapedByte(out, byte);
      ++i;
    }
    run = i;
  }
  out.append(text.substr(run));
}

// Writes the characters that an HTML page or a JavaScript source could misread as \u escapes:
// <, >, &, U+2028, U+2029, and invalid UTF-8 bytes as \ufffd. `escapeAscii` handles every other
// ASCII byte and returns false when it wrote nothing. Blocks in which `rewrites` finds no byte
// that either would touch are copied whole.
template <typename EscapeAscii>
void appendHtmlSafeBytes(std::string& out, std::string_view text, bool (*rewrites)(const char*),
                         EscapeAscii escapeAscii) {
  std::size_t i = 0;
  while (i < text.size()) {
    // `rewrites` has to report non-ASCII bytes as well, because U+2028, U+2029 and invalid
    // sequences are found only by decoding, and because a skipped block that ended inside a
    // character would leave `i` on a continuation byte.
    if (i + kBlock <= text.size() && !rewrites(text.data() + i)) {
      out.append(text.data() + i, kBlock);
      i += kBlock;
      continue;
    }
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

// The shortest round-trip digits of `number` (finite, not zero) with their decimal exponent:
// number = 0.d1d2d3... x 10^(exponent + 1).
struct ShortestDigits {
  char digits[24];
  std::size_t count = 0;
  int exponent = 0;
  bool negative = false;
};

// Takes the digits from to_chars, which gives the shortest text that reads back as the same
// double. 1234.5 comes as 1.2345e+03 and yields the digits 12345 and the exponent 3.
ShortestDigits shortestDigits(double number) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  ShortestDigits result;
  const char* p = buffer;
  if (*p == '-') {
    result.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') result.digits[result.count++] = *p;
  }
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), end, result.exponent);
  return result;
}

// Plain decimal notation from the shortest digits, as JavaScript and Go write numbers:
// 1.2345678901234567e19 is 12345678901234567000, not the exact 12345678901234567168.
void appendFixed(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  const std::string_view digits(d.digits, d.count);
  // Below 1 the exponent tells how many zeros follow the point: 0.05 has the digit 5 and the
  // exponent -2, so one zero goes in front of the 5.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += digits;
    return;
  }
  // 1500 has the digits 15 and the exponent 3, so it needs 4 integer digits and gets two zeros
  // appended. 12.5 has the digits 125 and the exponent 1, so the point goes after the second
  // digit.
  const auto integerDigits = static_cast<std::size_t>(d.exponent) + 1;
  if (integerDigits >= digits.size()) {
    out += digits;
    out.append(integerDigits - digits.size(), '0');
    return;
  }
  out += digits.substr(0, integerDigits);
  out.push_back('.');
  out += digits.substr(integerDigits);
}

void appendNumber(std::string& out, double number) {
  // JSON has no infinities or NaN; decoding never makes them, but a built value might.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(number);
  // Zero is taken out first because shortestDigits expects a nonzero number and the range test
  // below would send it to the exponent form. The sign of a negative zero is kept.
  if (magnitude == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    appendFixed(out, shortestDigits(number));
    return;
  }
  // Exponent form only for very small and very large magnitudes, "1e-07" shortened to "1e-7".
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::size_t size = end - buffer;
  // to_chars writes at least two exponent digits. Only negative exponents can have a leading zero
  // here, as positive ones start at 21; 1e-10 and 1e-300 do not match and stay as they are.
  if (size >= 4 && buffer[size - 4] == 'e' && buffer[size - 3] == '-' && buffer[size - 2] == '0') {
    buffer[size - 2] = buffer[size - 1];
    --size;
  }
  out.append(buffer, size);
}

bool isVerbatim(std::string_view text) {
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    if (forcesEscaping(text.data() + i)) return false;
  }
  return std::none_of(text.begin() + i, text.end(),
                      [](char c) { return kForcesEscaping[static_cast<unsigned char>(c)]; });
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* end = std::end(kPrintableRanges);
  // Finds the first range that starts after `cp`; the one before it is the only range that can
  // hold `cp`.
  const auto* it =
      std::upper_bound(std::begin(kPrintableRanges), end, cp,
                       [](char32_t c, const CodePointRange& r) { return c < r.first; });
  if (it == std::begin(kPrintableRanges)) return false;
  return cp <= (it - 1)->last;
}

void appendEventString(std::string& out, std::string_view text) {
  // One forcing byte changes how the whole string is treated. Without any, the text is copied as
  // it is, even with invalid UTF-8 or unprintable characters; a single newline makes those come
  // out as escapes too.
  const bool verbatim = isVerbatim(text);
  out.push_back('"');
  if (verbatim) {
    out.append(text);
  } else {
    appendEscapedEventText(out, text);
  }
  out.push_back('"');
}

// Escapes the forcing bytes and nothing else, so 0x7F and non-ASCII bytes, valid or not, are
// copied whatever else the text holds.
void appendNip01String(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + kBlock <= text.size() && !forcesEscaping(text.data() + i)) {
      i += kBlock;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kForcesEscaping[byte]) {
      out.append(text.substr(run, i - run));
      appendEscapedByte(out, byte);
      run = i + 1;
    }
    ++i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

EventStringWriter eventStringWriter(EventStrings rule) {
  return rule == EventStrings::kNip01 ? appendNip01String : appendEventString;
}

void appendHtmlSafeString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendHtmlSafeBytes(out, text, rewritesInHtmlSafeString, [](std::string& o, unsigned char byte) {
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

// `json` is finished JSON text, so its quotes and backslashes must pass through untouched. In
// valid JSON <, > and & occur only inside strings, where their escapes mean the same characters.
void appendMessageEscaped(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size());
  appendHtmlSafeBytes(out, json, rewritesInMessage,
                      [](std::string&, unsigned char) { return false; });
}

// True exactly when appendMessageEscaped would copy the text unchanged. The conditions mirror
// those of appendHtmlSafeBytes, so the two must be changed together.
bool isMessageEscaped(std::string_view json) {
  std::size_t i = 0;
  while (i < json.size()) {
    if (i + kBlock <= json.size() && !rewritesInMessage(json.data() + i)) {
      i += kBlock;
      continue;
    }
    const auto byte = static_cast<unsigned char>(json[i]);
    if (byte < 0x80) {
      if (byte == '<' || byte == '>' || byte == '&') return false;
      ++i;
      continue;
    }
    const Utf8Char ch = decodeUtf8(json.substr(i));
    if (!ch.valid || ch.cp == 0x2028 || ch.cp == 0x2029) return false;
    i += ch.size;
  }
  return true;
}

// Calls itself for elements and members, so its stack use follows the nesting of the value. No
// white space is written, and members come out in the map's order, whatever order they were read
// in.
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
