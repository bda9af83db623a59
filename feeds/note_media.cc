#include "feeds/note_media.h"

#include <boost/url.hpp>

#include "feeds/atom_reader.h"
#include "feeds/item_media.h"
#include "feeds/plain_text.h"
#include "feeds/readable_text.h"
#include "feeds/xml_reader.h"
#include "nostr/utf8.h"

namespace feeds {
namespace {

// Longer URLs are left out of notes: no client fetches them and they would crowd the text.
constexpr std::size_t kMaxMediaURL = 2048;
constexpr std::size_t kMaxAltCharacters = 300;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A MIME type as a token "/" token, without parameters.
bool isMimeType(std::string_view type) {
  const std::size_t slash = type.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == type.size()) return false;
  for (char c : type) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("/!#$&^_.+-").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return type.find('/', slash + 1) == std::string_view::npos;
}

}  // namespace

std::string absoluteURL(std::string_view documentURL, std::string_view base,
                        std::string_view reference) {
  const std::string absoluteBase = resolveUrl(documentURL, trimXmlSpace(base));
  return resolveUrl(absoluteBase, trimXmlSpace(reference));
}

bool isWebURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  return parsed->scheme_id() == boost::urls::scheme::http ||
         parsed->scheme_id() == boost::urls::scheme::https;
}

std::vector<NoteMedium> noteMedia(const FeedItem& item, std::string_view feedURL) {
  std::vector<NoteMedium> media;
  for (const FeedMedia& medium : item.Media) {
    std::string url = nostr::toValidUtf8(absoluteURL(feedURL, item.Base, medium.URL));
    if (url.size() > kMaxMediaURL || !isWebURL(url)) continue;
    bool known = false;
    for (const NoteMedium& other : media) known = known || other.url == url;
    if (!known) media.push_back({std::move(url), &medium});
  }
  return media;
}

std::string mediaType(const FeedMedia& media, std::string_view url) {
  std::string type = lowered(trimXmlSpace(media.type));
  if (isMimeType(type)) return type;
  return typeOfExtension(url);
}

nostr::Tag imetaTag(const NoteMedium& medium) {
  const FeedMedia& media = *medium.media;
  nostr::Tag tag{"imeta", "url " + medium.url};
  if (std::string type = mediaType(media, medium.url); !type.empty()) tag.push_back("m " + type);
  if (media.width > 0 && media.height > 0) {
    tag.push_back("dim " + std::to_string(media.width) + "x" + std::to_string(media.height));
  }
  if (media.size > 0) tag.push_back("size " + std::to_string(media.size));
  if (std::string alt = plainText(media.alt, 4 * kMaxAltCharacters); !alt.empty()) {
    tag.push_back("alt " + cutAtWord(alt, kMaxAltCharacters));
  }
  if (tag.size() == 2) return {};
  return tag;
}

}  // namespace feeds
