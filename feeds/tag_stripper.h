#pragma once
// Reducing an HTML fragment (a feed item's description) to its text content for a note.
// One pass over the input, no allocation beyond the result; stateless, safe from any thread.

#include <string>
#include <string_view>

namespace feeds {

// The text of `html` with its tags and comments removed, and with the content of script and
// style elements removed. Everything else (character references, white space, a "<" that
// opens no tag) is copied as it stands. Markup that is left open at the end of the input, or
// that breaks inside a tag (a quote or "<" in an attribute name), drops the rest of the input.
std::string stripTags(std::string_view html);

}  // namespace feeds
