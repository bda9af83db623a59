#include "feeds/json_feed_reader.h"

#include <simdjson.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "feeds/date_reader.h"
#include "feeds/item_media.h"
#include "nostr/json_scanner.h"

namespace feeds {
namespace {

std::unexpected<nostr::Error> fieldError(std::string_view field, std::string_view want) {
  return nostr::Fail("json feed: field \"" + std::string(field) + "\" is not " + std::string(want));
}

// A string field: null counts as missing.
nostr::Status readString(std::string_view key, simdjson::dom::element value, std::string& out) {
  // `out` is left alone, so a null that follows a string under the same key keeps the earlier
  // string.
  if (value.is_null()) return {};
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return fieldError(key, "a string");
  out.assign(text);
  return {};
}

// The string fields of an object, by key, that a reader keeps.
using StringFields = std::initializer_list<std::pair<std::string_view, std::string*>>;

nostr::Status readStringField(std::string_view key, simdjson::dom::element value,
                              StringFields fields) {
  for (const auto& [name, target] : fields) {
    if (key == name) return readString(key, value, *target);
  }
  return {};
}

// Feeds write "id" as a string or, against the format, as a number; anything else has none.
std::string itemIdentity(simdjson::dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  // The number's JSON text becomes the identity, so 42 and "42" name the same item.
  if (value.is_number()) return simdjson::minify(value);
  return {};
}

std::string_view stringOf(simdjson::dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return {};
  return text;
}

// Attachments of a medium's type; anything malformed is passed over, as other unread keys are.
void readAttachments(simdjson::dom::element value, FeedItem& item) {
  simdjson::dom::array attachments;
  if (value.get_array().get(attachments) != simdjson::SUCCESS) return;
  for (simdjson::dom::element attachment : attachments) {
    simdjson::dom::object object;
    if (attachment.get_object().get(object) != simdjson::SUCCESS) continue;
    std::string_view url, type;
    std::string size;
    for (auto [key, field] : object) {
      if (key == "url") url = stringOf(field);
      if (key == "mime_type") type = stringOf(field);
      uint64_t bytes = 0;
      if (key == "size_in_bytes" && field.get_uint64().get(bytes) == simdjson::SUCCESS) {
        size = std::to_string(bytes);
      }
    }
    addEnclosure(item, url, type, size);
  }
}

void readTags(simdjson::dom::element value, FeedItem& item) {
  simdjson::dom::array tags;
  if (value.get_array().get(tags) != simdjson::SUCCESS) return;
  for (simdjson::dom::element tag : tags) {
    if (std::string_view text = stringOf(tag); !text.empty()) item.Categories.emplace_back(text);
  }
}

// The keys of an item beyond its strings: images, attachments, tags.
void readItemExtra(std::string_view key, simdjson::dom::element value, FeedItem& item) {
  if (key == "image" || key == "banner_image") {
    addMedia(item, {.kind = FeedMedia::Kind::kImage, .URL = std::string(stringOf(value))});
  } else if (key == "attachments") {
    readAttachments(value, item);
  } else if (key == "tags") {
    readTags(value, item);
  }
}

nostr::Result<FeedItem> readItem(simdjson::dom::element element, const DateRules& dates) {
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return nostr::Fail("json feed: an item is not an object");
  }
  FeedItem item;
  std::string content_html, content_text, published, modified;
  const StringFields fields = {{"title", &item.Title},
                               {"summary", &item.Description},
                               {"content_html", &content_html},
                               {"content_text", &content_text},
                               {"url", &item.Link},
                               {"date_published", &published},
                               {"date_modified", &modified}};
  for (auto [key, value] : object) {
    if (auto status = readStringField(key, value, fields); !status) {
      return std::unexpected(status.error());
    }
    if (key == "id") item.GUID = itemIdentity(value);
    readItemExtra(key, value, item);
  }
  item.Content = content_html.empty() ? std::move(content_text) : std::move(content_html);
  item.PublishedAt = parseFeedDate(published, dates);
  item.UpdatedAt = parseFeedDate(modified, dates);
  return item;
}

nostr::Status readItems(simdjson::dom::element value, Feed& feed, const DateRules& dates) {
  // Returning before the clear below means a null after an earlier array keeps that array's items.
  if (value.is_null()) return {};
  simdjson::dom::array items;
  if (value.get_array().get(items) != simdjson::SUCCESS) return fieldError("items", "an array");
  feed.Items.clear();  // of a repeated key, the last counts
  for (simdjson::dom::element element : items) {
    auto item = readItem(element, dates);
    // One malformed item fails the whole document instead of being left out.
    if (!item) return std::unexpected(item.error());
    feed.Items.push_back(std::move(*item));
  }
  return {};
}

}  // namespace

std::optional<size_t> jsonValueLength(std::string_view text) {
  return nostr::json::validPrefixLength(text, std::numeric_limits<size_t>::max());
}

nostr::Result<Feed> readJsonFeed(std::string_view text, const DateRules& dates) {
  auto length = jsonValueLength(text);
  if (!length) return nostr::Fail("json feed: the document is not well-formed JSON");
  if (nostr::json::skipSpace(text, *length) != text.size()) {
    return nostr::Fail("json feed: data after the top-level value");
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // By default parse copies the bytes into padded storage, so `text` needs no padding of its own.
  // The parser owns the tree and must outlive `root`. simdjson has its own depth limit, so a
  // document that passed the scan can still fail here.
  if (auto error = parser.parse(text.data(), *length).get(root); error != simdjson::SUCCESS) {
    return nostr::Fail(std::string("json feed: ") + simdjson::error_message(error));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return nostr::Fail("json feed: the document is not an object");
  }
  Feed feed;
  std::string icon;
  const StringFields fields = {{"title", &feed.Title},
                               {"description", &feed.Description},
                               {"home_page_url", &feed.Link},
                               {"icon", &icon}};
  for (auto [key, value] : object) {
    auto status =
        key == "items" ? readItems(value, feed, dates) : readStringField(key, value, fields);
    if (!status) return std::unexpected(status.error());
  }
  if (!icon.empty()) feed.Image = FeedImage{std::move(icon)};
  // The feed takes the date of the first item in document order, which need not be the newest; it
  // stays unset when that item has none.
  if (!feed.Items.empty()) feed.PublishedAt = feed.Items.front().PublishedAt;
  return feed;
}

}  // namespace feeds
