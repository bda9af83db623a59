#pragma once
// Feed HTML as a reader sees it on a page, for clients that show plain text: paragraphs,
// headings, quotes and lists on lines of their own (list items with a bullet), table cells
// apart, inline markup joined with the spaces the source has. Stateless; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace feeds {

inline constexpr std::string_view kBullet = "\xE2\x80\xA2 ";  // U+2022 and a space

// The text of the HTML fragment `html`: references decoded once, white space folded as a
// browser folds it (kept inside <pre>), one line break for a line-level element (br, li, tr,
// div, dt, dd), an empty line between paragraph-level ones (p, headings, blockquote, lists,
// tables, pre, hr), a space for a cell or an image; no white space at either end, none before
// a line break. Invalid UTF-8 bytes become U+FFFD first. At least the first `maxBytes` bytes
// are exact; what follows may be missing.
std::string readableText(std::string_view html, std::size_t maxBytes = std::string_view::npos);

// Number of UTF-8 characters in `text`.
std::size_t characterCount(std::string_view text);

// `text` when it has at most `maxCharacters` characters; else at most `maxCharacters` - 1 of
// them, cut after the last whole word (at a character when the last word boundary lies in the
// first half), trailing white space removed, and "…".
std::string cutAtWord(std::string_view text, std::size_t maxCharacters);

}  // namespace feeds
