#include "feeds/tag_stripper.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace feeds {
namespace {

constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isLetterOrDigit(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One tag as scanned: its name and where the text after it starts.
struct ScannedTag {
  std::string_view name;
  std::size_t next = 0;
};

// The tag name starting at `pos` (a letter): letters and digits, with single ':' or '-'
// between two of them.
std::size_t tagNameEnd(std::string_view s, std::size_t pos) {
  for (;;) {
    while (pos < s.size() && isLetterOrDigit(s[pos])) ++pos;
    if (pos + 1 < s.size() && (s[pos] == ':' || s[pos] == '-') && isLetterOrDigit(s[pos + 1])) {
      ++pos;
      continue;
    }
    return pos;
  }
}

// Skips one attribute value after "="; npos when a quoted value never closes.
std::size_t skipAttributeValue(std::string_view s, std::size_t pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  if (pos >= s.size()) return std::string_view::npos;
  if (s[pos] == '"' || s[pos] == '\'') {
    std::size_t close = s.find(s[pos], pos + 1);
    return close == std::string_view::npos ? close : close + 1;
  }
  while (pos < s.size() && !isSpace(s[pos]) && s[pos] != '>') ++pos;
  return pos;
}

// Scans the tag whose name starts at `nameStart`. nullopt when the tag never closes or an
// attribute name holds a quote or "<": the caller then drops the rest of the input.
std::optional<ScannedTag> scanTag(std::string_view s, std::size_t nameStart) {
  ScannedTag tag;
  std::size_t pos = tagNameEnd(s, nameStart);
  tag.name = s.substr(nameStart, pos - nameStart);
  for (;;) {
    while (pos < s.size() && (isSpace(s[pos]) || s[pos] == '/')) ++pos;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == '>') {
      tag.next = pos + 1;
      return tag;
    }
    while (pos < s.size() && !isSpace(s[pos]) && s[pos] != '/' && s[pos] != '>' && s[pos] != '=') {
      if (s[pos] == '"' || s[pos] == '\'' || s[pos] == '<') return std::nullopt;
      ++pos;
    }
    while (pos < s.size() && isSpace(s[pos])) ++pos;
    if (pos < s.size() && s[pos] == '=') {
      pos = skipAttributeValue(s, pos + 1);
      if (pos == std::string_view::npos) return std::nullopt;
    }
  }
}

// Elements whose content is raw text: nothing in it is a tag until the matching end tag.
enum class RawText { kNone, kDropped, kKept };

RawText rawTextOf(std::string_view name) {
  if (equalsIgnoreCase(name, "script") || equalsIgnoreCase(name, "style")) return RawText::kDropped;
  if (equalsIgnoreCase(name, "title") || equalsIgnoreCase(name, "textarea")) return RawText::kKept;
  return RawText::kNone;
}

// Where the end tag "</name" that closes raw text starting at `pos` begins, or npos.
std::size_t findRawTextEnd(std::string_view s, std::size_t pos, std::string_view name) {
  for (;;) {
    pos = s.find("</", pos);
    if (pos == std::string_view::npos) return pos;
    std::size_t after = pos + 2 + name.size();
    if (after <= s.size() && equalsIgnoreCase(s.substr(pos + 2, name.size()), name) &&
        (after == s.size() || isSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
      return pos;
    }
    pos += 2;
  }
}

constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";

}  // namespace

void scanHtml(std::string_view html, HtmlVisitor& visitor) {
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) {
      visitor.Text(html.substr(pos));
      return;
    }
    if (lt > pos && !visitor.Text(html.substr(pos, lt - pos))) return;
    if (html.substr(lt, kCommentOpen.size()) == kCommentOpen) {
      std::size_t close = html.find(kCommentClose, lt + kCommentOpen.size());
      if (close == std::string_view::npos) return;
      pos = close + kCommentClose.size();
      continue;
    }
    bool endTag = lt + 1 < html.size() && html[lt + 1] == '/';
    std::size_t nameStart = lt + 1 + (endTag ? 1 : 0);
    if (nameStart >= html.size() || !isLetter(html[nameStart])) {
      if (!visitor.Text("<")) return;
      pos = lt + 1;
      continue;
    }
    std::optional<ScannedTag> tag = scanTag(html, nameStart);
    if (!tag) return;
    pos = tag->next;
    const std::size_t attributesStart = nameStart + tag->name.size();
    const HtmlTag seen{tag->name, endTag,
                       html.substr(attributesStart, tag->next - 1 - attributesStart)};
    if (!visitor.Tag(seen)) return;
    // As in browsers, "<script/>" opens script content like "<script>".
    RawText raw = endTag ? RawText::kNone : rawTextOf(tag->name);
    if (raw == RawText::kNone) continue;
    std::size_t end = findRawTextEnd(html, pos, tag->name);
    if (raw == RawText::kKept) {
      std::string_view text = html.substr(pos, end == std::string_view::npos ? end : end - pos);
      if (!text.empty() && !visitor.Text(text)) return;
    }
    if (end == std::string_view::npos) return;
    pos = end;
  }
}

std::optional<std::string_view> htmlAttribute(std::string_view attributes, std::string_view name) {
  std::size_t pos = 0;
  const std::string_view s = attributes;
  for (;;) {
    while (pos < s.size() && (isSpace(s[pos]) || s[pos] == '/')) ++pos;
    if (pos >= s.size()) return std::nullopt;
    const std::size_t nameStart = pos;
    while (pos < s.size() && !isSpace(s[pos]) && s[pos] != '/' && s[pos] != '=') ++pos;
    const std::string_view attribute = s.substr(nameStart, pos - nameStart);
    while (pos < s.size() && isSpace(s[pos])) ++pos;
    std::string_view value;
    if (pos < s.size() && s[pos] == '=') {
      ++pos;
      while (pos < s.size() && isSpace(s[pos])) ++pos;
      std::size_t valueEnd = skipAttributeValue(s, pos);
      if (valueEnd == std::string_view::npos) valueEnd = s.size();
      value = s.substr(pos, valueEnd - pos);
      if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() >= 2 ? value.size() - 2 : 0);
      }
      pos = valueEnd;
    }
    if (equalsIgnoreCase(attribute, name)) return value;
    if (attribute.empty()) ++pos;
  }
}

std::string stripTagsPrefix(std::string_view html, std::size_t maxBytes) {
  // Output beyond the first `needed` bytes would be cut by the caller anyway.
  const std::size_t needed = maxBytes == std::string_view::npos ? maxBytes : maxBytes + 1;
  struct Stripper : HtmlVisitor {
    std::string out;
    std::size_t needed;
    bool Text(std::string_view text) override {
      out.append(text.substr(0, needed - out.size()));
      return out.size() < needed;
    }
    bool Tag(const HtmlTag&) override { return true; }
  } stripper;
  stripper.needed = needed;
  stripper.out.reserve(std::min(html.size(), needed));
  scanHtml(html, stripper);
  return std::move(stripper.out);
}

std::string stripTags(std::string_view html) {
  return stripTagsPrefix(html, std::string_view::npos);
}

}  // namespace feeds
