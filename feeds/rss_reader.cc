#include "feeds/rss_reader.h"

#include <optional>
#include <string>
#include <utility>

#include "feeds/date_reader.h"
#include "feeds/reader_try.h"

namespace feeds {
namespace {

// Sets `slot` from the element's text only the first time (Dublin Core fallbacks take the first).
nostr::Status readFirst(XmlReader& reader, std::optional<std::string>& slot) {
  if (slot) return reader.skipElement();
  auto text = reader.readText();
  if (!text) return std::unexpected(text.error());
  slot = std::move(*text);
  return {};
}

nostr::Result<FeedImage> readImage(XmlReader& reader) {
  FeedImage image;
  while (true) {
    auto token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token != XmlReader::Token::kStart) return image;
    if (reader.name().is("", "url")) {
      TRY_ASSIGN(image.URL, reader.readText());
    } else {
      TRY(reader.skipElement());
    }
  }
}

nostr::Result<FeedItem> readItem(XmlReader& reader, const DateRules& dates) {
  FeedItem item;
  std::optional<std::string> dc_title, dc_description, dc_date;
  std::optional<std::string> pub_date;
  while (true) {
    auto token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token != XmlReader::Token::kStart) break;
    const XmlName& name = reader.name();
    if (name.is("", "title")) {
      TRY_ASSIGN(item.Title, reader.readText());
    } else if (name.is("", "description")) {
      TRY_ASSIGN(item.Description, reader.readText());
    } else if (name.is("", "link")) {
      TRY_ASSIGN(item.Link, reader.readText());
    } else if (name.is("", "pubDate")) {
      TRY_ASSIGN(pub_date, reader.readText());
    } else if (name.is("", "guid")) {
      TRY_ASSIGN(item.GUID, reader.readText());
    } else if (name.is("content", "encoded")) {
      TRY_ASSIGN(item.Content, reader.readText());
    } else if (name.is("dc", "title")) {
      TRY(readFirst(reader, dc_title));
    } else if (name.is("dc", "description")) {
      TRY(readFirst(reader, dc_description));
    } else if (name.is("dc", "date")) {
      TRY(readFirst(reader, dc_date));
    } else {
      TRY(reader.skipElement());
    }
  }
  if (item.Title.empty() && dc_title) item.Title = std::move(*dc_title);
  if (item.Description.empty() && dc_description) item.Description = std::move(*dc_description);
  if (pub_date) item.PublishedAt = parseFeedDate(*pub_date, dates);
  if (!item.PublishedAt && dc_date) item.PublishedAt = parseFeedDate(*dc_date, dates);
  return item;
}

nostr::Status readChannel(XmlReader& reader, Feed& feed, const DateRules& dates) {
  std::optional<std::string> dc_title, pub_date;
  std::string itunes_subtitle, itunes_image;
  while (true) {
    auto token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token != XmlReader::Token::kStart) break;
    const XmlName& name = reader.name();
    if (name.is("", "title")) {
      TRY_ASSIGN(feed.Title, reader.readText());
    } else if (name.is("", "description")) {
      TRY_ASSIGN(feed.Description, reader.readText());
    } else if (name.is("", "link")) {
      TRY_ASSIGN(feed.Link, reader.readText());
    } else if (name.is("", "pubDate")) {
      TRY_ASSIGN(pub_date, reader.readText());
    } else if (name.is("", "image")) {
      TRY_ASSIGN(feed.Image, readImage(reader));
    } else if (name.is("", "item")) {
      FeedItem item;
      TRY_ASSIGN(item, readItem(reader, dates));
      feed.Items.push_back(std::move(item));
    } else if (name.is("dc", "title")) {
      TRY(readFirst(reader, dc_title));
    } else if (name.is("itunes", "subtitle")) {
      TRY_ASSIGN(itunes_subtitle, reader.readText());
    } else if (name.is("itunes", "image")) {
      itunes_image = reader.attribute("href").value_or("");
      TRY(reader.skipElement());
    } else {
      TRY(reader.skipElement());
    }
  }
  if (feed.Title.empty() && dc_title) feed.Title = std::move(*dc_title);
  if (feed.Link.empty()) feed.Link = std::move(itunes_subtitle);
  if (!feed.Image && !itunes_image.empty()) feed.Image = FeedImage{std::move(itunes_image)};
  if (pub_date) feed.PublishedAt = parseFeedDate(*pub_date, dates);
  return {};
}

}  // namespace

nostr::Result<Feed> readRss(XmlReader& reader, const DateRules& dates) {
  auto root = reader.next();
  if (!root) return std::unexpected(root.error());
  Feed feed;
  std::optional<FeedImage> root_image;
  std::vector<FeedItem> root_items;
  while (true) {
    auto token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token != XmlReader::Token::kStart) break;
    const XmlName& name = reader.name();
    if (name.is("", "channel")) {
      TRY(readChannel(reader, feed, dates));
    } else if (name.is("", "item")) {
      FeedItem item;
      TRY_ASSIGN(item, readItem(reader, dates));
      root_items.push_back(std::move(item));
    } else if (name.is("", "image")) {
      TRY_ASSIGN(root_image, readImage(reader));
    } else {
      TRY(reader.skipElement());
    }
  }
  // RSS 1.0 puts items and the image beside the channel, which only refers to them.
  for (auto& item : root_items) feed.Items.push_back(std::move(item));
  if (root_image) feed.Image = std::move(root_image);
  return feed;
}

}  // namespace feeds
