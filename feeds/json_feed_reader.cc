#include "feeds/json_feed_reader.h"

#include <simdjson.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "feeds/date_reader.h"

namespace feeds {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipJsonSpace(std::string_view text, size_t p) {
  while (p < text.size() && isJsonSpace(text[p])) ++p;
  return p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Position after the string whose '"' is at `p`, or npos.
size_t scanString(std::string_view text, size_t p) {
  for (size_t q = p + 1; q < text.size(); ++q) {
    unsigned char c = static_cast<unsigned char>(text[q]);
    if (c == '"') return q + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++q >= text.size()) return std::string_view::npos;
    char escape = text[q];
    if (escape == 'u') {
      for (int i = 0; i < 4; ++i) {
        if (++q >= text.size() || !isHexDigit(text[q])) return std::string_view::npos;
      }
    } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

size_t scanDigits(std::string_view text, size_t p) {
  while (p < text.size() && isDigit(text[p])) ++p;
  return p;
}

// Position after the number at `p`, or npos.
size_t scanNumber(std::string_view text, size_t p) {
  if (p < text.size() && text[p] == '-') ++p;
  if (p >= text.size() || !isDigit(text[p])) return std::string_view::npos;
  p = text[p] == '0' ? p + 1 : scanDigits(text, p);
  if (p < text.size() && text[p] == '.') {
    size_t digits = scanDigits(text, p + 1);
    if (digits == p + 1) return std::string_view::npos;
    p = digits;
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    size_t digits = scanDigits(text, p);
    if (digits == p) return std::string_view::npos;
    p = digits;
  }
  return p;
}

// Position after the scalar (string, number, literal) at `p`, or npos.
size_t scanScalar(std::string_view text, size_t p) {
  char c = text[p];
  if (c == '"') return scanString(text, p);
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(p, literal.size()) == literal) return p + literal.size();
  }
  return scanNumber(text, p);
}

std::unexpected<nostr::Error> fieldError(std::string_view field, std::string_view want) {
  return nostr::Fail("json feed: field \"" + std::string(field) + "\" is not " + std::string(want));
}

// A string field: null counts as missing.
nostr::Status readString(std::string_view key, simdjson::dom::element value, std::string& out) {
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
  if (value.is_number()) return simdjson::minify(value);
  return {};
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
  }
  item.Content = content_html.empty() ? std::move(content_text) : std::move(content_html);
  item.PublishedAt = parseFeedDate(published, dates);
  item.UpdatedAt = parseFeedDate(modified, dates);
  return item;
}

nostr::Status readItems(simdjson::dom::element value, Feed& feed, const DateRules& dates) {
  if (value.is_null()) return {};
  simdjson::dom::array items;
  if (value.get_array().get(items) != simdjson::SUCCESS) return fieldError("items", "an array");
  feed.Items.clear();  // of a repeated key, the last counts
  for (simdjson::dom::element element : items) {
    auto item = readItem(element, dates);
    if (!item) return std::unexpected(item.error());
    feed.Items.push_back(std::move(*item));
  }
  return {};
}

}  // namespace

std::optional<size_t> jsonValueLength(std::string_view text) {
  std::vector<char> open;  // '{' or '[' for each container being read
  size_t p = 0;
  while (true) {
    // A value is expected at p.
    if (p >= text.size()) return std::nullopt;
    char c = text[p];
    bool closed_empty = false;
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      p = skipJsonSpace(text, p + 1);
      if (p < text.size() && text[p] == close) {
        ++p;
        closed_empty = true;
      } else {
        open.push_back(c);
        if (c == '[') continue;
        // An object member: key, colon, then its value.
        if (p >= text.size() || text[p] != '"') return std::nullopt;
        p = scanString(text, p);
        if (p == std::string_view::npos) return std::nullopt;
        p = skipJsonSpace(text, p);
        if (p >= text.size() || text[p] != ':') return std::nullopt;
        p = skipJsonSpace(text, p + 1);
        continue;
      }
    }
    if (!closed_empty) {
      p = scanScalar(text, p);
      if (p == std::string_view::npos) return std::nullopt;
    }
    // After a value: close containers or go on to the next element or member.
    while (true) {
      if (open.empty()) return p;
      p = skipJsonSpace(text, p);
      if (p >= text.size()) return std::nullopt;
      char next = text[p];
      char container = open.back();
      if ((container == '{' && next == '}') || (container == '[' && next == ']')) {
        open.pop_back();
        ++p;
        continue;
      }
      if (next != ',') return std::nullopt;
      p = skipJsonSpace(text, p + 1);
      if (container == '{') {
        if (p >= text.size() || text[p] != '"') return std::nullopt;
        p = scanString(text, p);
        if (p == std::string_view::npos) return std::nullopt;
        p = skipJsonSpace(text, p);
        if (p >= text.size() || text[p] != ':') return std::nullopt;
        p = skipJsonSpace(text, p + 1);
      }
      break;
    }
  }
}

nostr::Result<Feed> readJsonFeed(std::string_view text, const DateRules& dates) {
  auto length = jsonValueLength(text);
  if (!length) return nostr::Fail("json feed: the document is not well-formed JSON");
  for (size_t p = *length; p < text.size(); ++p) {
    if (!isJsonSpace(text[p])) return nostr::Fail("json feed: data after the top-level value");
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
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
  if (!feed.Items.empty()) feed.PublishedAt = feed.Items.front().PublishedAt;
  return feed;
}

}  // namespace feeds
