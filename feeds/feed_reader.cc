#include "feeds/feed_reader.h"

#include <optional>
#include <string>

#include "feeds/atom_reader.h"
#include "feeds/charset.h"
#include "feeds/item_media.h"
#include "feeds/json_feed_reader.h"
#include "feeds/rss_reader.h"
#include "feeds/xml_reader.h"

namespace feeds {
namespace {

constexpr std::string_view kUnrecognised = "Failed to detect feed type";

enum class XmlFormat { kRss, kAtom };

// White space and the bytes of byte-order marks, in any number and order.
bool isLeadingNoise(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x00 || c == 0xEF || c == 0xBB ||
         c == 0xBF || c == 0xFE || c == 0xFF;
}

// The UTF-16 form of a document, from its byte-order mark or the zero bytes around its first
// '<', or nullopt for an ASCII-compatible one.
std::optional<std::string_view> utf16Encoding(std::string_view body) {
  auto at = [&](size_t i) { return i < body.size() ? static_cast<unsigned char>(body[i]) : -1; };
  if (at(0) == 0xFF && at(1) == 0xFE) return "UTF-16LE";
  if (at(0) == 0xFE && at(1) == 0xFF) return "UTF-16BE";
  if (at(0) == '<' && at(1) == 0 && at(2) != 0) return "UTF-16LE";
  if (at(0) == 0 && at(1) == '<' && at(3) == 0) return "UTF-16BE";
  return std::nullopt;
}

std::optional<XmlFormat> formatOfRoot(std::string_view root_local_name) {
  if (equalsIgnoreCase(root_local_name, "rss") || equalsIgnoreCase(root_local_name, "rdf")) {
    return XmlFormat::kRss;
  }
  if (equalsIgnoreCase(root_local_name, "feed")) return XmlFormat::kAtom;
  return std::nullopt;
}

// The encoding that governs an ASCII-compatible document: its declaration's, else UTF-8. A
// declaration of UTF-16 in a document that reads as ASCII cannot be true, so it reads as UTF-8.
std::optional<std::string_view> declaredEncoding(const XmlProlog& prolog) {
  if (!prolog.encoding) return "UTF-8";
  auto encoding = encodingForLabel(*prolog.encoding);
  if (encoding && (*encoding == "UTF-16LE" || *encoding == "UTF-16BE")) return "UTF-8";
  return encoding;
}

nostr::Result<Feed> readXmlFeed(std::string_view text, const DateRules& dates) {
  auto declared = readXmlProlog(text);
  if (!declared) return nostr::Fail(std::string(kUnrecognised));
  auto encoding = declaredEncoding(*declared);
  if (!encoding) return nostr::Fail(std::string(kUnrecognised));
  std::string converted;
  if (*encoding != "UTF-8" || !isValidUtf8(text)) {
    auto utf8 = convertToUtf8(*encoding, text);
    if (!utf8) return nostr::Fail(std::string(kUnrecognised));
    converted = std::move(*utf8);
    text = converted;
  }
  // The root as the converted text has it: an encoding that hides the markup (the replacement
  // encoding) leaves no root to find.
  auto prolog = readXmlProlog(text);
  if (!prolog) return nostr::Fail(std::string(kUnrecognised));
  auto format = formatOfRoot(prolog->root_local_name);
  if (!format) return nostr::Fail(std::string(kUnrecognised));
  XmlReader reader(text);
  return *format == XmlFormat::kRss ? readRss(reader, dates) : readAtom(reader, dates);
}

nostr::Result<Feed> readDocument(std::string_view body, const DateRules& dates) {
  size_t start = 0;
  while (start < body.size() && isLeadingNoise(static_cast<unsigned char>(body[start]))) ++start;
  if (start == body.size()) return nostr::Fail(std::string(kUnrecognised));
  if (body[start] == '<') {
    // UTF-16 is converted first: its declaration and root can only be read as UTF-8.
    if (auto utf16 = utf16Encoding(body)) {
      auto utf8 = convertToUtf8(*utf16, body.substr(body[0] == '<' || body[1] == '<' ? 0 : 2));
      if (!utf8) return std::unexpected(utf8.error());
      std::string_view text = *utf8;
      size_t first = text.find('<');
      if (first == std::string_view::npos) return nostr::Fail(std::string(kUnrecognised));
      return readXmlFeed(text.substr(first), dates);
    }
    return readXmlFeed(body.substr(start), dates);
  }
  if (body[start] == '{') {
    std::string_view text = body.substr(start);
    if (!jsonValueLength(text)) return nostr::Fail(std::string(kUnrecognised));
    return readJsonFeed(text, dates);
  }
  return nostr::Fail(std::string(kUnrecognised));
}

}  // namespace

nostr::Result<Feed> readFeed(std::string_view body, const DateRules& dates) {
  auto feed = readDocument(body, dates);
  if (feed) completeItems(*feed);
  return feed;
}

}  // namespace feeds
