/*
 * Reads an RSS document in one forward pass: each level hands its children to a callback that
 * reads the opened element or skips it. Values go straight into the feed or into locals, and the
 * dc and itunes fallbacks are settled only after all children are read, so element order does not
 * decide which source wins. Items found beside the channel are gathered apart and appended last.
 * The TRY macros return the first error, dropping whatever was read so far.
 */
#include "feeds/rss_reader.h"

#include <optional>
#include <string>
#include <utility>

#include "feeds/child_elements.h"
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

nostr::Result<FeedItem> readItem(XmlReader& reader, const DateRules& dates) {
  FeedItem item;
  std::optional<std::string> dc_title, dc_description, dc_date;
  std::optional<std::string> pub_date;
  const TextField fields[] = {
      {"", "title", &item.Title},       {"", "description", &item.Description},
      {"", "link", &item.Link},         {"", "pubDate", &pub_date},
      {"", "guid", &item.GUID},         {"content", "encoded", &item.Content},
      {"dc", "title", &dc_title, true}, {"dc", "description", &dc_description, true},
      {"dc", "date", &dc_date, true},
  };
  TRY(forEachChild(reader, [&](const XmlName&) { return readFieldOrSkip(reader, fields); }));
  // An empty title element counts as missing, so dc:title replaces it.
  if (item.Title.empty() && dc_title) item.Title = std::move(*dc_title);
  if (item.Description.empty() && dc_description) item.Description = std::move(*dc_description);
  if (pub_date) item.PublishedAt = parseFeedDate(*pub_date, dates);
  // Tests the parsed date, not the element, so dc:date also steps in when pubDate is present but
  // unreadable.
  if (!item.PublishedAt && dc_date) item.PublishedAt = parseFeedDate(*dc_date, dates);
  return item;
}

// Fills the caller's feed instead of returning a new one, so the items of a second channel would
// be added to those of the first.
nostr::Status readChannel(XmlReader& reader, Feed& feed, const DateRules& dates) {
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
    // The element is already consumed; skipping it as well would lose what follows.
    if (read) return {};
    if (name.is("", "image")) {
      TRY_ASSIGN(feed.Image, readImage(reader));
    } else if (name.is("", "item")) {
      FeedItem item;
      TRY_ASSIGN(item, readItem(reader, dates));
      feed.Items.push_back(std::move(item));
    } else if (name.is("itunes", "image")) {
      // The attribute belongs to the start tag, so it must be read before skipElement moves the
      // reader on.
      itunes_image = reader.attribute("href").value_or("");
      TRY(reader.skipElement());
    } else {
      TRY(reader.skipElement());
    }
    return {};
  }));
  if (feed.Title.empty() && dc_title) feed.Title = std::move(*dc_title);
  if (feed.Link.empty()) feed.Link = std::move(itunes_subtitle);
  // A plain image element takes precedence over itunes:image, whichever comes first in the
  // channel.
  if (!feed.Image && !itunes_image.empty()) feed.Image = FeedImage{std::move(itunes_image)};
  if (pub_date) feed.PublishedAt = parseFeedDate(*pub_date, dates);
  return {};
}

}  // namespace

nostr::Result<Feed> readRss(XmlReader& reader, const DateRules& dates) {
  // Steps onto the root element so that its children can be walked. Its name is not examined, so
  // "rss" and "RDF" roots take the same path.
  auto root = reader.next();
  if (!root) return std::unexpected(root.error());
  Feed feed;
  std::optional<FeedImage> root_image;
  std::vector<FeedItem> root_items;
  TRY(forEachChild(reader, [&](const XmlName& name) -> nostr::Status {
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
    return {};
  }));
  // RSS 1.0 puts items and the image beside the channel, which only refers to them.
  for (auto& item : root_items) feed.Items.push_back(std::move(item));
  // In RSS 1.0 the image inside the channel is only a reference without a url child, which
  // readImage turns into an image with an empty URL; the one beside the channel replaces it.
  if (root_image) feed.Image = std::move(root_image);
  return feed;
}

}  // namespace feeds
