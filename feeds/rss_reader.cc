#include "feeds/rss_reader.h"

#include <optional>
#include <string>
#include <utility>

#include "feeds/atom_reader.h"
#include "feeds/child_elements.h"
#include "feeds/item_media.h"
#include "feeds/date_reader.h"
#include "feeds/reader_try.h"

namespace feeds {
namespace {

// The group is compared too, so a plain title and a dc title land in separate fields.
bool matchesRss(const XmlName& name, const TextField& field) {
  return name.is(field.group, field.local);
}

// Reads the element just opened into its field, or skips it when it has none.
nostr::Status readFieldOrSkip(XmlReader& reader, std::span<const TextField> fields) {
  bool read = false;
  TRY_ASSIGN(read, readMatchingField(reader, fields, matchesRss));
  if (!read) TRY(reader.skipElement());
  return {};
}

nostr::Result<FeedImage> readImage(XmlReader& reader) {
  FeedImage image;
  const TextField fields[] = {{"", "url", &image.URL}};
  // Other children of the image, such as its title and link, are skipped here and so cannot
  // overwrite those of the channel.
  TRY(forEachChild(reader, [&](const XmlName&) { return readFieldOrSkip(reader, fields); }));
  return image;
}

// The xml:base in effect inside the element just opened; RSS documents rarely set one.
std::string elementBase(const XmlReader& reader, const std::string& parent) {
  auto base = reader.attribute("xml:base");
  if (!base) return parent;
  return resolveUrl(parent, trimXmlSpace(*base));
}

// The children of an item beyond its text fields: enclosures, media and categories.
nostr::Status readItemChild(XmlReader& reader, const XmlName& name, FeedItem& item) {
  if (name.is("", "enclosure")) {
    addEnclosure(item, reader.attribute("url").value_or(""), reader.attribute("type").value_or(""),
                 reader.attribute("length").value_or(""));
    return reader.skipElement();
  }
  if (name.is("", "category")) {
    std::string category;
    TRY_ASSIGN(category, reader.readText());
    item.Categories.push_back(std::move(category));
    return {};
  }
  bool read = false;
  TRY_ASSIGN(read, readMediaElement(reader, item));
  if (!read) TRY(reader.skipElement());
  return {};
}

nostr::Result<FeedItem> readItem(XmlReader& reader, const DateRules& dates,
                                 const std::string& parent_base) {
  FeedItem item;
  item.Base = elementBase(reader, parent_base);
  std::optional<std::string> dc_title, dc_description, dc_date;
  std::optional<std::string> pub_date;
  const TextField fields[] = {
      {"", "title", &item.Title},       {"", "description", &item.Description},
      {"", "link", &item.Link},         {"", "pubDate", &pub_date},
      {"", "guid", &item.GUID},         {"content", "encoded", &item.Content},
      {"dc", "title", &dc_title, true}, {"dc", "description", &dc_description, true},
      {"dc", "date", &dc_date, true},
  };
  TRY(forEachChild(reader, [&](const XmlName& name) -> nostr::Status {
    bool read = false;
    TRY_ASSIGN(read, readMatchingField(reader, fields, matchesRss));
    if (read) return {};
    return readItemChild(reader, name, item);
  }));
  if (item.Title.empty() && dc_title) item.Title = std::move(*dc_title);
  if (item.Description.empty() && dc_description) item.Description = std::move(*dc_description);
  if (pub_date) item.PublishedAt = parseFeedDate(*pub_date, dates);
  if (!item.PublishedAt && dc_date) item.PublishedAt = parseFeedDate(*dc_date, dates);
  return item;
}

nostr::Status readChannel(XmlReader& reader, Feed& feed, const DateRules& dates) {
  feed.Base = elementBase(reader, feed.Base);
  std::optional<std::string> dc_title, pub_date;
  std::string itunes_subtitle, itunes_image;
  const TextField fields[] = {
      {"", "title", &feed.Title},       {"", "description", &feed.Description},
      {"", "link", &feed.Link},         {"", "pubDate", &pub_date},
      {"dc", "title", &dc_title, true}, {"itunes", "subtitle", &itunes_subtitle},
  };
  TRY(forEachChild(reader, [&](const XmlName& name) -> nostr::Status {
    bool read = false;
    TRY_ASSIGN(read, readMatchingField(reader, fields, matchesRss));
    if (read) return {};
    if (name.is("", "image")) {
      TRY_ASSIGN(feed.Image, readImage(reader));
    } else if (name.is("", "item")) {
      FeedItem item;
      TRY_ASSIGN(item, readItem(reader, dates, feed.Base));
      feed.Items.push_back(std::move(item));
    } else if (name.is("itunes", "image")) {
      itunes_image = reader.attribute("href").value_or("");
      TRY(reader.skipElement());
    } else {
      TRY(reader.skipElement());
    }
    return {};
  }));
  if (feed.Title.empty() && dc_title) feed.Title = std::move(*dc_title);
  if (feed.Link.empty() && !itunes_subtitle.empty()) {
    feed.Link = std::move(itunes_subtitle);
    feed.LinkFromSubtitle = true;
  }
  if (!feed.Image && !itunes_image.empty()) feed.Image = FeedImage{std::move(itunes_image)};
  if (pub_date) feed.PublishedAt = parseFeedDate(*pub_date, dates);
  return {};
}

}  // namespace

nostr::Result<Feed> readRss(XmlReader& reader, const DateRules& dates) {
  auto root = reader.next();
  if (!root) return std::unexpected(root.error());
  Feed feed;
  feed.Base = elementBase(reader, "");
  std::optional<FeedImage> root_image;
  std::vector<FeedItem> root_items;
  TRY(forEachChild(reader, [&](const XmlName& name) -> nostr::Status {
    if (name.is("", "channel")) {
      TRY(readChannel(reader, feed, dates));
    } else if (name.is("", "item")) {
      FeedItem item;
      TRY_ASSIGN(item, readItem(reader, dates, feed.Base));
      root_items.push_back(std::move(item));
    } else if (name.is("", "image")) {
      TRY_ASSIGN(root_image, readImage(reader));
    } else {
      TRY(reader.skipElement());
    }
    return {};
  }));
  // RSS 1.0 puts items and the image beside the channel, which only refers to them.
  for (auto& item : root_items) feed.Items.push_back(std::move(item));
  if (root_image) feed.Image = std::move(root_image);
  return feed;
}

}  // namespace feeds
