#include "feeds/nip23_conversion.h"

#include <string>
#include <utility>

#include "feeds/event_conversion.h"
#include "feeds/html_markdown.h"
#include "feeds/nip01_conversion.h"
#include "feeds/plain_text.h"
#include "nostr/utf8.h"

namespace feeds::nip23 {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string summaryOf(const FeedItem& item) {
  std::string summary = plainText(item.Description, kSummaryMaxBytes + 1);
  if (summary.size() <= kSummaryMaxBytes) return summary;
  summary.resize(cutAtCharacter(summary, kSummaryMaxBytes - kEllipsis.size()).size());
  return summary += kEllipsis;
}

void addTag(nostr::Event& event, std::string_view name, std::string value) {
  if (!value.empty()) event.tags.push_back({std::string(name), std::move(value)});
}

}  // namespace

bool hasArticle(const FeedItem& item) {
  for (char c : item.Content) {
    if (!isSpace(c)) return true;
  }
  return false;
}

std::string articleIdentifier(const FeedItem& item) {
  return nostr::toValidUtf8(nip01::itemIdentity(item));
}

std::string articleAddress(std::string_view pubkey, const FeedItem& item) {
  return std::to_string(nostr::kKindLongFormArticle) + ':' + std::string(pubkey) + ':' +
         articleIdentifier(item);
}

std::optional<nostr::Event> itemToArticle(std::string_view pubkey, std::string_view feedURL,
                                          const FeedItem& item, nostr::Timestamp undated,
                                          const ArticleParts& parts) {
  if (!hasArticle(item)) return std::nullopt;
  MarkdownOptions markdown;
  markdown.resolve = [&](std::string_view reference) {
    return parts.url(feedURL, item, reference);
  };
  nostr::Event article =
      unsignedEvent(pubkey, parts.updated(item, undated), nostr::kKindLongFormArticle,
                    htmlToMarkdown(item.Content, markdown));
  article.tags.push_back({"d", articleIdentifier(item)});
  addTag(article, "title", plainText(item.Title));
  addTag(article, "summary", summaryOf(item));
  if (std::optional<std::string> image = parts.image(feedURL, item)) {
    addTag(article, "image", nostr::toValidUtf8(*image));
  }
  addTag(article, "published_at", std::to_string(parts.published(item, undated).Unix()));
  for (std::string& hashtag : parts.hashtags(item)) addTag(article, "t", std::move(hashtag));
  return article;
}

void nameArticle(nostr::Event& note, std::string_view pubkey, const FeedItem& item) {
  if (hasArticle(item)) note.tags.push_back({"a", articleAddress(pubkey, item)});
}

}  // namespace feeds::nip23
