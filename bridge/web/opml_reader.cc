#include "bridge/web/opml_reader.h"

#include <optional>
#include <set>
#include <utility>

#include "feeds/charset.h"
#include "feeds/xml_reader.h"

namespace bridge {

namespace {

bool declaresEntities(std::string_view document) {
  constexpr std::string_view kEntity = "<!entity";
  for (size_t at = document.find("<!"); at != std::string_view::npos;
       at = document.find("<!", at + 2)) {
    if (feeds::equalsIgnoreCase(document.substr(at, kEntity.size()), kEntity)) return true;
  }
  return false;
}

// The document converted to UTF-8 from the encoding its declaration names, as feeds are;
// nullopt when it is read as it is: no declaration, UTF-8, or UTF-16 claimed by a document that
// reads as ASCII.
nostr::Result<std::optional<std::string>> convertedToUtf8(std::string_view document) {
  auto prolog = feeds::readXmlProlog(document);
  if (!prolog) return nostr::Fail("not an OPML document: " + prolog.error().message());
  if (!prolog->encoding) return std::nullopt;
  auto encoding = feeds::encodingForLabel(*prolog->encoding);
  if (!encoding) {
    return nostr::Fail("the OPML document's encoding \"" + std::string(*prolog->encoding) +
                       "\" is not known");
  }
  if (*encoding == "UTF-8" || *encoding == "UTF-16LE" || *encoding == "UTF-16BE") {
    return std::nullopt;
  }
  auto converted = feeds::convertToUtf8(*encoding, document);
  if (!converted) {
    return nostr::Fail("the OPML document's encoding: " + converted.error().message());
  }
  return std::move(*converted);
}

}  // namespace

nostr::Result<std::vector<OpmlFeed>> readOpml(std::string_view given) {
  if (given.size() > kMaxOpmlBytes) {
    return nostr::Fail("the OPML document is larger than " + std::to_string(kMaxOpmlBytes >> 20) +
                       " MiB");
  }
  if (declaresEntities(given)) return nostr::Fail("OPML documents may not declare entities");
  auto converted = convertedToUtf8(given);
  if (!converted) return std::unexpected(converted.error());
  const std::string_view document = *converted ? std::string_view(**converted) : given;
  // Again in UTF-8: an encoding that is not ASCII-compatible could hide a declaration.
  if (*converted && declaresEntities(document)) {
    return nostr::Fail("OPML documents may not declare entities");
  }
  auto prolog = feeds::readXmlProlog(document);
  if (!prolog) return nostr::Fail("not an OPML document: " + prolog.error().message());
  if (!feeds::equalsIgnoreCase(prolog->root_local_name, "opml")) {
    return nostr::Fail("not an OPML document: the root element is not opml");
  }
  feeds::XmlReader reader(document);
  std::vector<OpmlFeed> feeds;
  std::set<std::string> seen;
  for (;;) {
    auto token = reader.next();
    if (!token) return nostr::Fail("broken OPML document: " + token.error().message());
    if (*token == feeds::XmlReader::Token::kEndOfDocument) break;
    if (*token != feeds::XmlReader::Token::kStart || !reader.name().is("", "outline")) continue;
    // opml, body, then the outlines.
    if (reader.depth() > kMaxOpmlDepth + 2) {
      return nostr::Fail("the OPML document nests outlines deeper than " +
                         std::to_string(kMaxOpmlDepth));
    }
    auto url = reader.attribute("xmlUrl");
    if (!url) continue;  // a folder
    std::string trimmed(feeds::trimXmlSpace(*url));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    if (feeds.size() == kMaxOpmlFeeds) {
      return nostr::Fail("the OPML document lists more than " + std::to_string(kMaxOpmlFeeds) +
                         " feeds");
    }
    std::string title = reader.attribute("title").value_or("");
    if (title.empty()) title = reader.attribute("text").value_or("");
    feeds.push_back({std::move(trimmed), std::move(title)});
  }
  return feeds;
}

}  // namespace bridge
