#include "feeds/nip01_conversion.h"

#include <utility>

#include "feeds/event_conversion.h"
#include "feeds/item_identity.h"
#include "feeds/plain_text.h"
#include "nostr/json_writer.h"
#include "nostr/sha256.h"
#include "nostr/text.h"
#include "nostr/utf8.h"

namespace feeds::nip01 {
namespace {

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

nostr::Tag proxyTag(std::string_view feedURL, const FeedItem& item) {
  std::string id = nostr::toValidUtf8(feedURL);
  const std::string& source = item.GUID.empty() ? item.Link : item.GUID;
  if (!source.empty()) id.append("#").append(percentEncoded(source));
  return {"proxy", std::move(id), "rss"};
}

}  // namespace

nostr::Event feedToSetMetadata(std::string_view pubkey, const Feed& feed,
                               nostr::Timestamp undated) {
  const std::string link = nostr::toValidUtf8(feed.Link);
  std::string about = plainText(feed.Description);
  if (!about.empty() && !link.empty()) about.append(kParagraphBreak);
  about.append(link);
  std::string content = "{";
  appendMember(content, "about", about);
  appendMember(content, "name", plainText(feed.Title));
  if (feed.Image) appendMember(content, "picture", nostr::toValidUtf8(feed.Image->URL));
  if (!link.empty()) appendMember(content, "website", link);
  content += '}';
  return unsignedEvent(pubkey, feed.PublishedAt.value_or(undated), nostr::kKindSetMetadata,
                       std::move(content));
}

std::string noteContent(const FeedItem& item) {
  std::string text = plainText(item.Title, kNoteMaxBytes);
  const std::size_t head = text.empty() ? 0 : text.size() + kParagraphBreak.size();
  const std::size_t room = head < kNoteMaxBytes ? kNoteMaxBytes - head : 0;
  std::string body = plainText(item.Description, room);
  if (body.empty()) body = plainText(item.Content, room);
  if (!text.empty() && !body.empty()) text.append(kParagraphBreak);
  text += body;
  if (text.size() > kNoteMaxBytes) {
    text.resize(cutAtCharacter(text, kNoteCutBytes).size());
    text += kEllipsis;
  }
  const std::string link = nostr::toValidUtf8(item.Link);
  if (!link.empty()) text.append(kParagraphBreak).append(link);
  return text;
}

nostr::Event itemToTextNote(std::string_view pubkey, std::string_view feedURL, const FeedItem& item,
                            nostr::Timestamp undated) {
  const nostr::Timestamp createdAt = item.PublishedAt ? *item.PublishedAt
                                     : item.UpdatedAt ? *item.UpdatedAt
                                                      : undated;
  nostr::Event note =
      unsignedEvent(pubkey, createdAt, nostr::kKindTextNote, nip01::noteContent(item));
  note.tags.push_back(proxyTag(feedURL, item));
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
