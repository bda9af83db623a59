#include "bridge/web/opml_reader.h"

#include <set>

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

}  // namespace

nostr::Result<std::vector<OpmlFeed>> readOpml(std::string_view document) {
  if (document.size() > kMaxOpmlBytes) {
    return nostr::Fail("the OPML document is larger than " + std::to_string(kMaxOpmlBytes >> 20) +
                       " MiB");
  }
  if (declaresEntities(document)) return nostr::Fail("OPML documents may not declare entities");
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
