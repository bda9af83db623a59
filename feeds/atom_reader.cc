#include "feeds/atom_reader.h"

#include <boost/url.hpp>
#include <optional>
#include <string>
#include <utility>

#include "feeds/child_elements.h"
#include "feeds/date_reader.h"
#include "feeds/item_media.h"
#include "feeds/reader_try.h"

namespace feeds {
namespace {

// Atom elements come without a prefix, or with any prefix bound to an Atom namespace.
bool isAtom(const XmlName& name, std::string_view local) {
  return name.is("", local) || name.is("atom", local);
}

// The base URL in effect inside the element just opened.
std::string elementBase(const XmlReader& reader, const std::string& parent_base) {
  auto base = reader.attribute("xml:base");
  if (!base) return parent_base;
  // A relative xml:base such as "posts/" extends the parent's base instead of replacing it.
  return resolveUrl(parent_base, trimXmlSpace(*base));
}

// The inline markup of an xhtml text construct: the contents of its wrapping div.
std::string xhtmlContents(std::string_view inner) {
  inner = trimXmlSpace(inner);
  if (inner.empty() || inner.front() != '<') return std::string(inner);
  size_t open_end = inner.find('>');
  if (open_end == std::string_view::npos) return std::string(inner);
  std::string_view open = inner.substr(1, open_end - 1);
  // Cuts the name at the first space or slash, then drops its prefix: from xhtml:div class="a" it
  // keeps xhtml:div, then div.
  std::string_view name = open.substr(0, open.find_first_of(" \t\r\n/"));
  size_t colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (!equalsIgnoreCase(name, "div")) return std::string(inner);
  // A self-closed div has no contents; without this test, whatever follows the tag would be taken
  // for them.
  if (!open.empty() && open.back() == '/') return std::string();
  std::string_view body = inner.substr(open_end + 1);
  // The last end tag is taken as the wrapper's own, so divs nested inside keep theirs.
  size_t close = body.rfind("</");
  if (close != std::string_view::npos) body = body.substr(0, close);
  return std::string(trimXmlSpace(body));
}

// An Atom text construct: "xhtml" gives the inline markup, "text" and "html" (and the media
// types of Atom 0.3) give the decoded text.
nostr::Result<std::string> readTextConstruct(XmlReader& reader) {
  // Without a type the construct is read as plain text, Atom's default.
  std::string type = reader.attribute("type").value_or("");
  if (equalsIgnoreCase(type, "xhtml") || equalsIgnoreCase(type, "application/xhtml+xml")) {
    auto inner = reader.readInnerMarkup();
    if (!inner) return std::unexpected(inner.error());
    return xhtmlContents(*inner);
  }
  return reader.readText();
}

bool isAlternate(const XmlReader& reader) {
  auto rel = reader.attribute("rel");
  // A link with no rel, or a blank one, counts as alternate.
  return !rel || trimXmlSpace(*rel).empty() || equalsIgnoreCase(trimXmlSpace(*rel), "alternate");
}

// Reads a link element: sets `target` to its resolved href when it is the first alternate link.
nostr::Status readLink(XmlReader& reader, const std::string& base,
                       std::optional<std::string>& target) {
  if (!target && isAlternate(reader)) {
    std::string link_base = elementBase(reader, base);
    target = resolveUrl(link_base, trimXmlSpace(reader.attribute("href").value_or("")));
  }
  // Runs for unused links too, since forEachChild needs the element consumed.
  return reader.skipElement();
}

// A link rel="enclosure" becomes a medium when its type names one.
void readEnclosure(const XmlReader& reader, const std::string& base, FeedItem& item) {
  auto rel = reader.attribute("rel");
  if (!rel || !equalsIgnoreCase(trimXmlSpace(*rel), "enclosure")) return;
  addEnclosure(item,
               resolveUrl(elementBase(reader, base),
                          trimXmlSpace(reader.attribute("href").value_or(""))),
               reader.attribute("type").value_or(""), reader.attribute("length").value_or(""));
}

// Atom fields name the element by its local name; see isAtom.
bool matchesAtom(const XmlName& name, const TextField& field) { return isAtom(name, field.local); }

nostr::Result<FeedItem> readEntry(XmlReader& reader, const std::string& parent_base,
                                  const DateRules& dates) {
  std::string base = elementBase(reader, parent_base);
  FeedItem item;
  item.Base = base;
  std::optional<std::string> link, published, updated;
  const TextField fields[] = {
      {"atom", "title", &item.Title, false, readTextConstruct},
      {"atom", "summary", &item.Description, false, readTextConstruct},
      {"atom", "content", &item.Content, false, readTextConstruct},
      {"atom", "published", &published},
      {"atom", "issued", &published},
      {"atom", "updated", &updated},
      {"atom", "modified", &updated},
      {"atom", "id", &item.GUID},
  };
  TRY(forEachChild(reader, [&](const XmlName& name) -> nostr::Status {
    bool read = false;
    TRY_ASSIGN(read, readMatchingField(reader, fields, matchesAtom));
    if (read) return {};
    if (isAtom(name, "link")) {
      readEnclosure(reader, base, item);
      return readLink(reader, base, link);
    }
    if (isAtom(name, "category")) {
      std::string term(trimXmlSpace(reader.attribute("term").value_or("")));
      if (!term.empty()) item.Categories.push_back(std::move(term));
      return reader.skipElement();
    }
    bool media = false;
    TRY_ASSIGN(media, readMediaElement(reader, item));
    if (media) return {};
    return reader.skipElement();
  }));
  item.Link = std::move(link).value_or("");
  if (updated) item.UpdatedAt = parseFeedDate(*updated, dates);
  if (published) item.PublishedAt = parseFeedDate(*published, dates);
  if (!item.PublishedAt) item.PublishedAt = item.UpdatedAt;
  return item;
}

}  // namespace

std::string resolveUrl(std::string_view base, std::string_view reference) {
  if (base.empty()) return std::string(reference);
  // parse_uri insists on a scheme, so a relative base fails here and the reference comes back
  // untouched. With a base path of /blog/feed.xml, the reference post/1 resolves to the path
  // /blog/post/1.
  auto base_url = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!base_url || !ref) return std::string(reference);
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base_url, *ref, resolved)) return std::string(reference);
  return std::string(resolved.buffer());
}

nostr::Result<Feed> readAtom(XmlReader& reader, const DateRules& dates) {
  auto root = reader.next();
  if (!root) return std::unexpected(root.error());
  std::string base = elementBase(reader, "");
  Feed feed;
  feed.Base = base;
  std::optional<std::string> link;
  std::string logo;
  const TextField fields[] = {
      {"atom", "title", &feed.Title, false, readTextConstruct},
      {"atom", "subtitle", &feed.Description, false, readTextConstruct},
      {"atom", "tagline", &feed.Description, false, readTextConstruct},
  };
  TRY(forEachChild(reader, [&](const XmlName& name) -> nostr::Status {
    bool read = false;
    TRY_ASSIGN(read, readMatchingField(reader, fields, matchesAtom));
    if (read) return {};
    if (isAtom(name, "link")) return readLink(reader, base, link);
    if (isAtom(name, "logo")) {
      std::string logo_base = elementBase(reader, base);
      std::string text;
      TRY_ASSIGN(text, reader.readText());
      logo = text.empty() ? std::string() : resolveUrl(logo_base, text);
    } else if (isAtom(name, "entry")) {
      FeedItem item;
      TRY_ASSIGN(item, readEntry(reader, base, dates));
      feed.Items.push_back(std::move(item));
    } else {
      TRY(reader.skipElement());
    }
    return {};
  }));
  feed.Link = std::move(link).value_or("");
  if (!logo.empty()) feed.Image = FeedImage{std::move(logo)};
  return feed;
}

}  // namespace feeds
