#include "feeds/charset.h"

#include <errno.h>
#include <iconv.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace feeds {
namespace {

struct LabelEntry {
  std::string_view label;
  std::string_view encoding;
};

constexpr LabelEntry kLabels[] = {
#include "feeds/encoding_labels_table.inc"
};

// The glibc iconv name for each WHATWG encoding other than UTF-8, replacement and x-user-defined.
// The Encoding Standard's legacy decoders are supersets of the old IANA charsets (Shift_JIS is
// Windows-31J, EUC-KR is Windows-949, GBK decodes as gb18030, Big5 includes HKSCS), so they map
// to the iconv charsets that match those supersets.
constexpr std::pair<std::string_view, const char*> kIconvNames[] = {
    {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"EUC-KR", "CP949"},
    {"GBK", "GB18030"},
    {"IBM866", "IBM866"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"Shift_JIS", "WINDOWS-31J"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
    {"gb18030", "GB18030"},
    {"macintosh", "MACINTOSH"},
    {"windows-1250", "WINDOWS-1250"},
    {"windows-1251", "WINDOWS-1251"},
    {"windows-1252", "WINDOWS-1252"},
    {"windows-1253", "WINDOWS-1253"},
    {"windows-1254", "WINDOWS-1254"},
    {"windows-1255", "WINDOWS-1255"},
    {"windows-1256", "WINDOWS-1256"},
    {"windows-1257", "WINDOWS-1257"},
    {"windows-1258", "WINDOWS-1258"},
    {"windows-874", "WINDOWS-874"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
};

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void appendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// x-user-defined maps 0x80..0xFF to the private-use code points U+F780..U+F7FF.
std::string decodeUserDefined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char byte : bytes) appendUtf8(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  return out;
}

nostr::Result<std::string> convertWithIconv(const char* from, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return nostr::Fail(std::string("charset: the converter lacks ") + from);
  }
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t used = 0;
  while (in_left > 0) {
    char* dest = out.data() + used;
    size_t dest_left = out.size() - used;
    size_t rc = iconv(cd, &in, &in_left, &dest, &dest_left);
    used = out.size() - dest_left;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // An undefined or truncated sequence: one replacement character, then go on after its first
    // byte, as the Encoding Standard's decoders do.
    if (out.size() - used < kReplacementCharacter.size()) out.resize(out.size() * 2);
    std::memcpy(out.data() + used, kReplacementCharacter.data(), kReplacementCharacter.size());
    used += kReplacementCharacter.size();
    if (errno == EINVAL) break;
    ++in;
    --in_left;
  }
  // Converters that combine characters (windows-1258) or keep a shift state hold back output
  // until they are flushed.
  while (true) {
    if (out.size() - used < 16) out.resize(out.size() + 16);
    char* dest = out.data() + used;
    size_t dest_left = out.size() - used;
    size_t rc = iconv(cd, nullptr, nullptr, &dest, &dest_left);
    used = out.size() - dest_left;
    if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is ill-formed.
size_t utf8SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return 0;
  unsigned char second = byte(1);
  unsigned char low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (second < low || second > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string_view> encodingForLabel(std::string_view label) {
  while (!label.empty() && isAsciiSpace(label.front())) label.remove_prefix(1);
  while (!label.empty() && isAsciiSpace(label.back())) label.remove_suffix(1);
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
  const auto* it = std::lower_bound(
      std::begin(kLabels), std::end(kLabels), lower,
      [](const LabelEntry& entry, const std::string& key) { return entry.label < key; });
  if (it == std::end(kLabels) || it->label != lower) return std::nullopt;
  return it->encoding;
}

nostr::Result<std::string> convertToUtf8(std::string_view encoding, std::string_view bytes) {
  if (encoding == "UTF-8") return repairUtf8(bytes);
  // The replacement encoding guards against charsets that hide markup; its whole output is one
  // replacement character.
  if (encoding == "replacement") return std::string(bytes.empty() ? "" : kReplacementCharacter);
  if (encoding == "x-user-defined") return decodeUserDefined(bytes);
  for (const auto& [name, iconv_name] : kIconvNames) {
    if (name == encoding) return convertWithIconv(iconv_name, bytes);
  }
  return nostr::Fail("charset: unsupported encoding " + std::string(encoding));
}

bool isValidUtf8(std::string_view text) {
  // simdjson's validator checks whole documents at memory speed.
  return simdjson::validate_utf8(text.data(), text.size());
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) {
      out += kReplacementCharacter;
      ++i;
      // Skip the continuation bytes of the broken sequence so that it yields one replacement.
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 &&
             utf8SequenceLength(text.substr(i)) == 0) {
        ++i;
      }
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace feeds
