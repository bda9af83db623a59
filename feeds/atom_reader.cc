#include "feeds/atom_reader.h"

#include <boost/url.hpp>
#include <optional>
#include <string>
#include <utility>

#include "feeds/date_reader.h"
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
  return resolveUrl(parent_base, trimXmlSpace(*base));
}

// The inline markup of an xhtml text construct: the contents of its wrapping div.
std::string xhtmlContents(std::string_view inner) {
  inner = trimXmlSpace(inner);
  if (inner.empty() || inner.front() != '<') return std::string(inner);
  size_t open_end = inner.find('>');
  if (open_end == std::string_view::npos) return std::string(inner);
  std::string_view open = inner.substr(1, open_end - 1);
  std::string_view name = open.substr(0, open.find_first_of(" \t\r\n/"));
  size_t colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (!equalsIgnoreCase(name, "div")) return std::string(inner);
  if (!open.empty() && open.back() == '/') return std::string();
  std::string_view body = inner.substr(open_end + 1);
  size_t close = body.rfind("</");
  if (close != std::string_view::npos) body = body.substr(0, close);
  return std::string(trimXmlSpace(body));
}

// An Atom text construct: "xhtml" gives the inline markup, "text" and "html" (and the media
// types of Atom 0.3) give the decoded text.
nostr::Result<std::string> readTextConstruct(XmlReader& reader) {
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
  return !rel || trimXmlSpace(*rel).empty() || equalsIgnoreCase(trimXmlSpace(*rel), "alternate");
}

// Reads a link element: sets `target` to its resolved href when it is the first alternate link.
nostr::Status readLink(XmlReader& reader, const std::string& base,
                       std::optional<std::string>& target) {
  if (!target && isAlternate(reader)) {
    std::string link_base = elementBase(reader, base);
    target = resolveUrl(link_base, trimXmlSpace(reader.attribute("href").value_or("")));
  }
  return reader.skipElement();
}

nostr::Result<FeedItem> readEntry(XmlReader& reader, const std::string& parent_base,
                                  const DateRules& dates) {
  std::string base = elementBase(reader, parent_base);
  FeedItem item;
  std::optional<std::string> link, published, updated;
  while (true) {
    auto token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token != XmlReader::Token::kStart) break;
    const XmlName& name = reader.name();
    if (isAtom(name, "title")) {
      TRY_ASSIGN(item.Title, readTextConstruct(reader));
    } else if (isAtom(name, "summary")) {
      TRY_ASSIGN(item.Description, readTextConstruct(reader));
    } else if (isAtom(name, "content")) {
      TRY_ASSIGN(item.Content, readTextConstruct(reader));
    } else if (isAtom(name, "link")) {
      TRY(readLink(reader, base, link));
    } else if (isAtom(name, "published") || isAtom(name, "issued")) {
      TRY_ASSIGN(published, reader.readText());
    } else if (isAtom(name, "updated") || isAtom(name, "modified")) {
      TRY_ASSIGN(updated, reader.readText());
    } else if (isAtom(name, "id")) {
      TRY_ASSIGN(item.GUID, reader.readText());
    } else {
      TRY(reader.skipElement());
    }
  }
  item.Link = std::move(link).value_or("");
  if (updated) item.UpdatedAt = parseFeedDate(*updated, dates);
  if (published) item.PublishedAt = parseFeedDate(*published, dates);
  if (!item.PublishedAt) item.PublishedAt = item.UpdatedAt;
  return item;
}

}  // namespace

std::string resolveUrl(std::string_view base, std::string_view reference) {
  if (base.empty()) return std::string(reference);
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
  std::optional<std::string> link;
  std::string logo;
  while (true) {
    auto token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token != XmlReader::Token::kStart) break;
    const XmlName& name = reader.name();
    if (isAtom(name, "title")) {
      TRY_ASSIGN(feed.Title, readTextConstruct(reader));
    } else if (isAtom(name, "subtitle") || isAtom(name, "tagline")) {
      TRY_ASSIGN(feed.Description, readTextConstruct(reader));
    } else if (isAtom(name, "link")) {
      TRY(readLink(reader, base, link));
    } else if (isAtom(name, "logo")) {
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
  }
  feed.Link = std::move(link).value_or("");
  if (!logo.empty()) feed.Image = FeedImage{std::move(logo)};
  return feed;
}

}  // namespace feeds
