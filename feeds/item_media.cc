#include "feeds/item_media.h"

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "feeds/child_elements.h"
#include "feeds/html_entities.h"
#include "feeds/reader_try.h"
#include "feeds/tag_stripper.h"

namespace feeds {
namespace {

constexpr uint64_t kMaxPixels = 100000;

struct Extension {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kExtensions = {
    Extension{"jpg", "image/jpeg"},      Extension{"jpeg", "image/jpeg"},
    Extension{"png", "image/png"},       Extension{"gif", "image/gif"},
    Extension{"webp", "image/webp"},     Extension{"avif", "image/avif"},
    Extension{"svg", "image/svg+xml"},   Extension{"mp3", "audio/mpeg"},
    Extension{"m4a", "audio/mp4"},       Extension{"ogg", "audio/ogg"},
    Extension{"oga", "audio/ogg"},       Extension{"opus", "audio/opus"},
    Extension{"wav", "audio/wav"},       Extension{"flac", "audio/flac"},
    Extension{"aac", "audio/aac"},       Extension{"mp4", "video/mp4"},
    Extension{"m4v", "video/mp4"},       Extension{"webm", "video/webm"},
    Extension{"mov", "video/quicktime"}, Extension{"ogv", "video/ogg"},
};


bool startsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string attributeOf(const XmlReader& reader, std::string_view name) {
  return std::string(trimXmlSpace(reader.attribute(name).value_or("")));
}

uint32_t pixels(std::string_view text) {
  return static_cast<uint32_t>(readCount(text, kMaxPixels));
}

// media:content: a medium when its type, its medium or its file's extension says which.
void addMediaContent(const XmlReader& reader, FeedItem& item) {
  const std::string type = attributeOf(reader, "type");
  std::string url = attributeOf(reader, "url");
  auto kind = mediaKindOf(type, attributeOf(reader, "medium"));
  // Neither type nor medium: what the file's name says it is.
  if (!kind && type.empty()) kind = mediaKindOf(typeOfExtension(url));
  if (!kind) return;
  addMedia(item,
           {.kind = *kind,
            .URL = std::move(url),
            .type = type,
            .size = readCount(attributeOf(reader, "fileSize"), std::numeric_limits<int64_t>::max()),
            .width = pixels(attributeOf(reader, "width")),
            .height = pixels(attributeOf(reader, "height"))});
}

void addThumbnail(const XmlReader& reader, FeedItem& item) {
  addMedia(item, {.kind = FeedMedia::Kind::kImage,
                  .URL = attributeOf(reader, "url"),
                  .width = pixels(attributeOf(reader, "width")),
                  .height = pixels(attributeOf(reader, "height"))});
}

// A group's media:title is the alt text of the media it holds.
nostr::Status readGroup(XmlReader& reader, FeedItem& item) {
  const std::size_t before = item.Media.size();
  std::string title;
  TRY(forEachChild(reader, [&](const XmlName& name) -> nostr::Status {
    if (name.is("media", "title")) {
      TRY_ASSIGN(title, reader.readText());
      return {};
    }
    bool read = false;
    TRY_ASSIGN(read, readMediaElement(reader, item));
    if (!read) TRY(reader.skipElement());
    return {};
  }));
  for (std::size_t i = before; i < item.Media.size(); ++i) {
    if (item.Media[i].alt.empty()) item.Media[i].alt = title;
  }
  return {};
}

struct ImageFinder : HtmlVisitor {
  std::optional<FeedMedia> image;
  bool Text(std::string_view) override { return true; }
  bool Tag(const HtmlTag& tag) override {
    if (tag.end || !equalsIgnoreCase(tag.name, "img")) return true;
    auto src = htmlAttribute(tag.attributes, "src");
    if (!src || trimXmlSpace(*src).empty()) return true;
    FeedMedia found{.kind = FeedMedia::Kind::kImage};
    appendDecodedReferences(trimXmlSpace(*src), found.URL);
    if (auto alt = htmlAttribute(tag.attributes, "alt")) {
      appendDecodedReferences(trimXmlSpace(*alt), found.alt);
    }
    found.width = pixels(htmlAttribute(tag.attributes, "width").value_or(""));
    found.height = pixels(htmlAttribute(tag.attributes, "height").value_or(""));
    image = std::move(found);
    return false;
  }
};

std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

bool hasImage(const FeedItem& item) {
  return std::ranges::any_of(item.Media,
                             [](const FeedMedia& m) { return m.kind == FeedMedia::Kind::kImage; });
}

}  // namespace

std::string typeOfExtension(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  std::string_view path = parsed->encoded_path();
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Extension& known : kExtensions) {
    if (known.extension == extension) return std::string(known.type);
  }
  return {};
}

uint64_t readCount(std::string_view text, uint64_t max) {
  text = trimXmlSpace(text);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return 0;
  return value;
}

std::optional<FeedMedia::Kind> mediaKindOf(std::string_view type, std::string_view medium) {
  type = trimXmlSpace(type);
  if (startsWithFolded(type, "image/")) return FeedMedia::Kind::kImage;
  if (startsWithFolded(type, "audio/")) return FeedMedia::Kind::kAudio;
  if (startsWithFolded(type, "video/")) return FeedMedia::Kind::kVideo;
  if (!type.empty()) return std::nullopt;
  medium = trimXmlSpace(medium);
  if (equalsIgnoreCase(medium, "image")) return FeedMedia::Kind::kImage;
  if (equalsIgnoreCase(medium, "audio")) return FeedMedia::Kind::kAudio;
  if (equalsIgnoreCase(medium, "video")) return FeedMedia::Kind::kVideo;
  return std::nullopt;
}

void addMedia(FeedItem& item, FeedMedia media) {
  if (media.URL.empty()) return;
  for (FeedMedia& known : item.Media) {
    if (known.URL == media.URL) return;
    // The same image in another size (news feeds list several): the widest is kept.
    if (known.kind == FeedMedia::Kind::kImage && media.kind == FeedMedia::Kind::kImage &&
        withoutQuery(known.URL) == withoutQuery(media.URL)) {
      if (media.width > known.width) known = std::move(media);
      return;
    }
  }
  if (item.Media.size() < kMaxItemMedia) item.Media.push_back(std::move(media));
}

void addEnclosure(FeedItem& item, std::string_view url, std::string_view type,
                  std::string_view length) {
  auto kind = mediaKindOf(type);
  if (!kind) return;
  addMedia(item, {.kind = *kind,
                  .URL = std::string(trimXmlSpace(url)),
                  .type = std::string(trimXmlSpace(type)),
                  .size = readCount(length, std::numeric_limits<int64_t>::max())});
}

nostr::Result<bool> readMediaElement(XmlReader& reader, FeedItem& item) {
  const XmlName& name = reader.name();
  if (name.is("media", "group")) {
    TRY(readGroup(reader, item));
    return true;
  }
  if (name.is("media", "content")) {
    addMediaContent(reader, item);
  } else if (name.is("media", "thumbnail")) {
    addThumbnail(reader, item);
  } else if (name.is("itunes", "image")) {
    addMedia(item, {.kind = FeedMedia::Kind::kImage, .URL = attributeOf(reader, "href")});
  } else {
    return false;
  }
  TRY(reader.skipElement());
  return true;
}

std::optional<FeedMedia> firstImage(std::string_view html) {
  ImageFinder finder;
  scanHtml(html, finder);
  return std::move(finder.image);
}

void completeItems(Feed& feed) {
  const std::string_view link = feed.LinkFromSubtitle ? std::string_view() : feed.Link;
  for (FeedItem& item : feed.Items) {
    if (item.Base.empty()) item.Base = link.empty() ? feed.Base : std::string(link);
    if (hasImage(item)) continue;
    auto image = firstImage(item.Content);
    if (!image) image = firstImage(item.Description);
    if (!image) continue;
    if (item.Media.size() >= kMaxItemMedia) item.Media.pop_back();
    item.Media.insert(item.Media.begin(), std::move(*image));
  }
  for (FeedItem& item : feed.Items) {
    std::ranges::stable_partition(
        item.Media, [](const FeedMedia& m) { return m.kind == FeedMedia::Kind::kImage; });
  }
}

}  // namespace feeds
