#include "feeds/nip01_conversion.h"

#include <boost/url.hpp>
#include <utility>

#include "feeds/event_conversion.h"
#include "feeds/hashtags.h"
#include "feeds/item_identity.h"
#include "feeds/note_media.h"
#include "feeds/plain_text.h"
#include "feeds/readable_text.h"
#include "feeds/xml_reader.h"
#include "nostr/json_writer.h"
#include "nostr/sha256.h"
#include "nostr/text.h"
#include "nostr/utf8.h"

namespace feeds::nip01 {
namespace {

// `out` must already hold the opening "{"; any length above one means a member precedes this one
// and a comma is due.
void appendMember(std::string& out, std::string_view name, std::string_view value) {
  if (out.size() > 1) out += ',';
  nostr::appendNip01String(out, name);
  out += ':';
  nostr::appendNip01String(out, value);
}

// Everything but the unreserved characters of RFC 3986, so the fragment reads back exactly.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes above 0x7F index kHex within 0 to 15: "é" (C3 A9) becomes "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

// The host of the feed's URL, without "www.", for a feed without a title.
std::string hostOf(std::string_view feedURL) {
  auto parsed = boost::urls::parse_uri(feedURL);
  if (!parsed) return {};
  std::string host = nostr::toValidUtf8(parsed->encoded_host());
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

nostr::Tag proxyTag(std::string_view feedURL, const FeedItem& item) {
  std::string id = nostr::toValidUtf8(feedURL);
  const std::string& source = item.GUID.empty() ? item.Link : item.GUID;
  // With neither GUID nor Link, the id is the bare feed URL without "#".
  if (!source.empty()) id.append("#").append(percentEncoded(source));
  return {"proxy", std::move(id), "rss"};
}

}  // namespace

std::optional<nostr::Timestamp> believableDate(
    std::initializer_list<std::optional<nostr::Timestamp>> dates, nostr::Timestamp now) {
  const nostr::Timestamp latest = nostr::Timestamp::FromUnix(now.Unix() + kFutureSlackSeconds);
  for (const std::optional<nostr::Timestamp>& date : dates) {
    if (date && date->Unix() >= 0 && *date <= latest) return date;
  }
  return std::nullopt;
}

std::optional<nostr::Timestamp> itemDate(const FeedItem& item, nostr::Timestamp now) {
  return believableDate({item.PublishedAt, item.UpdatedAt}, now);
}

nostr::Event feedToSetMetadata(std::string_view pubkey, const Feed& feed, nostr::Timestamp undated,
                               std::string_view feedURL, std::string_view nip05) {
  const std::string_view ownLink = feed.LinkFromSubtitle ? std::string_view() : feed.Link;
  // The document's relative URLs resolve against its xml:base, else its link, else its address.
  const std::string base = absoluteURL(feedURL, feed.Base.empty() ? ownLink : feed.Base, "");
  std::string content = "{";
  appendMember(content, "about", readableText(feed.Description));
  std::string name = plainText(feed.Title);
  if (name.empty()) name = hostOf(feedURL);
  appendMember(content, "name", name);
  if (feed.Image && !trimXmlSpace(feed.Image->URL).empty()) {
    const std::string picture = nostr::toValidUtf8(absoluteURL(base, "", feed.Image->URL));
    if (isWebURL(picture)) appendMember(content, "picture", picture);
  }
  if (!ownLink.empty()) {
    const std::string website = nostr::toValidUtf8(absoluteURL(feedURL, feed.Base, ownLink));
    if (isWebURL(website)) appendMember(content, "website", website);
  }
  if (!nip05.empty()) appendMember(content, "nip05", nip05);
  content += ",\"bot\":true}";
  const nostr::Timestamp createdAt = believableDate({feed.PublishedAt}, undated).value_or(undated);
  return unsignedEvent(pubkey, createdAt, nostr::kKindSetMetadata, std::move(content));
}

namespace {

// The note's text, with `media` (the item's, as noteMedia gives them) on lines of their own.
std::string noteText(const FeedItem& item, std::string_view feedURL, std::size_t noteLength,
                     const std::vector<NoteMedium>& media) {
  // A character takes at most 4 bytes, so this many bytes of each part are enough to cut.
  const std::size_t bytes = 4 * noteLength + 4;
  std::string text = plainText(item.Title, bytes);
  std::string body = readableText(item.Description, bytes);
  if (body.empty()) body = readableText(item.Content, bytes);
  if (!text.empty() && !body.empty()) text.append(kParagraphBreak);
  text += body;
  text = cutAtWord(text, noteLength);
  const std::string link = trimXmlSpace(item.Link).empty()
                               ? std::string()
                               : nostr::toValidUtf8(absoluteURL(feedURL, item.Base, item.Link));
  if (!link.empty()) {
    if (!text.empty()) text.append(kParagraphBreak);
    text.append(link);
  }
  bool first = true;
  for (const NoteMedium& medium : media) {
    if (medium.url == link) continue;
    if (!text.empty()) text.append(first ? kParagraphBreak : "\n");
    text.append(medium.url);
    first = false;
  }
  return text;
}

}  // namespace

std::string noteContent(const FeedItem& item, std::string_view feedURL, std::size_t noteLength) {
  return noteText(item, feedURL, noteLength, noteMedia(item, feedURL));
}

nostr::Event itemToTextNote(std::string_view pubkey, std::string_view feedURL, const FeedItem& item,
                            nostr::Timestamp undated, std::size_t noteLength) {
  const nostr::Timestamp createdAt = itemDate(item, undated).value_or(undated);
  const std::vector<NoteMedium> media = noteMedia(item, feedURL);
  nostr::Event note = unsignedEvent(pubkey, createdAt, nostr::kKindTextNote,
                                    noteText(item, feedURL, noteLength, media));
  note.tags.push_back(proxyTag(feedURL, item));
  for (const NoteMedium& medium : media) {
    if (nostr::Tag imeta = imetaTag(medium); !imeta.empty()) note.tags.push_back(std::move(imeta));
  }
  for (std::string& hashtag : hashtagsOf(item.Categories)) {
    note.tags.push_back({"t", std::move(hashtag)});
  }
  return note;
}

std::string itemIdentity(const FeedItem& item) {
  const ItemKey key = itemKeyOf(item);
  if (key.by != ItemKey::By::kText) return std::string(key.text);
  // The zero byte keeps "ab"+"c" apart from "a"+"bc".
  return nostr::hexEncode(
      nostr::asBytes(nostr::sha256({key.text, std::string_view("\0", 1), key.description})));
}

}  // namespace feeds::nip01
