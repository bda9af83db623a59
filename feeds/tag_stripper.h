#pragma once
// Reducing an HTML fragment (a feed item's description) to its text content for a note.
// One pass over the input, no allocation beyond the result; stateless, safe from any thread.

#include <cstddef>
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

}  // namespace feeds
