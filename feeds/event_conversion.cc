/*
 * Builds unsigned Nostr events from parsed feed data: a feed becomes a metadata event with a small
 * JSON object as content, an item becomes a text note. Both paths compose the content first and
 * pass it to unsignedEvent, which sets just the key, time, kind and content.
 */
#include "feeds/event_conversion.h"

#include <cstdint>
#include <utility>

#include "feeds/tag_stripper.h"
#include "nostr/json_writer.h"

namespace feeds {
namespace {

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  // Feed text may hold quotes or control characters, so name and value both go through the JSON
  // writer; no quotes are added here.
  nostr::appendHtmlSafeString(out, name);
  out += ':';
  nostr::appendHtmlSafeString(out, value);
}

}  // namespace

nostr::Event unsignedEvent(std::string_view pubkey, nostr::Timestamp createdAt, int64_t kind,
                           std::string content) {
  nostr::Event event;
  event.pubkey = std::string(pubkey);
  event.created_at = createdAt;
  event.kind = kind;
  event.content = std::move(content);
  return event;
}

std::string profileContent(const Feed& feed) {
  std::string about;
  about.reserve(feed.Description.size() + kParagraphBreak.size() + feed.Link.size());
  about.append(feed.Description).append(kParagraphBreak).append(feed.Link);

  std::string out;
  out.reserve(about.size() + feed.Title.size() + (feed.Image ? feed.Image->URL.size() : 0) + 48);
  out += '{';
  appendMember(out, "about", about);
  out += ',';
  appendMember(out, "name", feed.Title);
  if (feed.Image) {
    out += ',';
    appendMember(out, "picture", feed.Image->URL);
  }
  out += '}';
  return out;
}

nostr::Event feedToSetMetadata(std::string_view pubkey, const Feed& feed) {
  nostr::Timestamp createdAt = feed.PublishedAt ? *feed.PublishedAt : nostr::Timestamp::Now();
  return unsignedEvent(pubkey, createdAt, nostr::kKindSetMetadata, profileContent(feed));
}

std::string noteContent(const FeedItem& item) {
  std::string text;
  if (!item.Title.empty()) {
    text.reserve(item.Title.size() + 6 + item.Description.size());
    text.append("**").append(item.Title).append("**").append(kParagraphBreak);
  }
  // Only the first bytes of the description can survive the cut, so stripping stops there.
  if (text.size() <= kNoteMaxBytes) {
    text += stripTagsPrefix(item.Description, kNoteMaxBytes - text.size());
  }
  // A byte cut: a character that straddles the cut keeps only its leading bytes.
  if (text.size() > kNoteMaxBytes) {
    text.resize(kNoteCutBytes);
    text += kEllipsis;
  }
  // Added after the cut so that the link is never truncated; the finished note can therefore be
  // longer than kNoteMaxBytes.
  text.append(kParagraphBreak).append(item.Link);
  return text;
}

nostr::Event itemToTextNote(std::string_view pubkey, const FeedItem& item) {
  nostr::Timestamp createdAt = item.PublishedAt ? *item.PublishedAt
                               : item.UpdatedAt ? *item.UpdatedAt
                                                : nostr::Timestamp::Now();
  return unsignedEvent(pubkey, createdAt, nostr::kKindTextNote, noteContent(item));
}

}  // namespace feeds
