#include "feeds/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "nostr/text.h"

namespace feeds {
namespace {

struct EntityEntry {
  std::string_view name;
  std::string_view text;
};

constexpr EntityEntry kEntities[] = {
#include "feeds/html_entities_table.inc"
};

// The longest entity name of HTML ("CounterClockwiseContourIntegral") has 31 characters.
constexpr size_t kMaxEntityName = 32;

// Numeric references to 0x80..0x9F name the characters of windows-1252 in HTML: feeds written
// by hand use &#146; for an apostrophe, not for a C1 control character.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the numeric reference whose digits start at `text[0]` (after "&#"). Returns the number
// of bytes consumed including the ";", or 0 when it is not a usable reference.
size_t decodeNumeric(std::string_view text, std::string& out) {
  bool hex = !text.empty() && (text[0] == 'x' || text[0] == 'X');
  size_t i = hex ? 1 : 0;
  size_t digits_start = i;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    int digit =
        hex ? nostr::hexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    if (value > 0x10FFFF) return 0;
  }
  if (i == digits_start || i >= text.size() || text[i] != ';') return 0;
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (value >= 0x80 && value <= 0x9F) value = kWindows1252High[value - 0x80];
  appendCodePoint(out, value);
  return i + 1;
}

// Decodes the named reference whose name starts at `text[0]` (after "&"). Returns the number of
// bytes consumed including the ";", or 0 when it is not a known reference.
size_t decodeNamed(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size() && i <= kMaxEntityName && isAlnum(text[i])) ++i;
  if (i == 0 || i >= text.size() || text[i] != ';') return 0;
  auto replacement = namedEntity(text.substr(0, i));
  if (!replacement) return 0;
  out += *replacement;
  return i + 1;
}

}  // namespace

std::optional<std::string_view> namedEntity(std::string_view name) {
  const auto* it = std::lower_bound(
      std::begin(kEntities), std::end(kEntities), name,
      [](const EntityEntry& entry, std::string_view key) { return entry.name < key; });
  if (it == std::end(kEntities) || it->name != name) return std::nullopt;
  return it->text;
}

void appendDecodedReferences(std::string_view text, std::string& out) {
  while (!text.empty()) {
    const char* amp = static_cast<const char*>(std::memchr(text.data(), '&', text.size()));
    if (amp == nullptr) {
      out += text;
      return;
    }
    size_t at = static_cast<size_t>(amp - text.data());
    out.append(text.data(), at);
    std::string_view rest = text.substr(at + 1);
    size_t used = 0;
    if (!rest.empty() && rest[0] == '#') {
      used = decodeNumeric(rest.substr(1), out);
      if (used != 0) ++used;
    } else {
      used = decodeNamed(rest, out);
    }
    if (used == 0) {
      out += '&';
      text = rest;
    } else {
      text = rest.substr(used);
    }
  }
}

}  // namespace feeds
