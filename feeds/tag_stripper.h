#pragma once
// Reducing an HTML fragment (a feed item's description) to its text content for a note.
// One pass over the input, no allocation beyond the result; stateless, safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace feeds {

// The text of `html` with its tags and comments removed, and with the content of script and
// style elements removed. Everything else (character references, white space, a "<" that
// opens no tag) is copied as it stands. Markup that is left open at the end of the input, or
// that breaks inside a tag (a quote or "<" in an attribute name), drops the rest of the input.
std::string stripTags(std::string_view html);

// A prefix of stripTags(html): all of it, or a prefix longer than `maxBytes` (the output of
// stripping never changes once written, so a caller that cuts the text there can stop early).
std::string stripTagsPrefix(std::string_view html, std::size_t maxBytes);

// A tag as the stripper meets it: its name as written, whether it is an end tag, and the raw
// text between the name and the closing ">" (attributes, references undecoded).
struct HtmlTag {
  std::string_view name;
  bool end = false;
  std::string_view attributes;
};

// What a walk over an HTML fragment is told, in document order: each run of text (the text
// stripTags keeps, references undecoded) and each tag. Either returns false to end the walk.
class HtmlVisitor {
 public:
  virtual bool Text(std::string_view text) = 0;
  virtual bool Tag(const HtmlTag& tag) = 0;

 protected:
  ~HtmlVisitor() = default;
};

// Walks `html` as stripTags reads it.
void scanHtml(std::string_view html, HtmlVisitor& visitor);

// The raw value of the attribute `name` (any case) in a tag's attribute text: unquoted, its
// references undecoded, empty for a bare attribute; nullopt when absent.
std::optional<std::string_view> htmlAttribute(std::string_view attributes, std::string_view name);

}  // namespace feeds
