#pragma once
// An item's HTML as Markdown (CommonMark with GitHub's tables and strike-through), for the
// long-form articles: headings, paragraphs, emphasis, links, images, lists, quotes, code and
// simple tables. Every character of the source's text is escaped where Markdown would read it
// as markup (GitHub's autolinks of bare URLs and addresses included), so text can only ever
// render as the text it was; the markup comes from the HTML's elements alone. Links and images keep
// only http, https and mailto targets (relative ones resolved by `resolve`), so no script reaches a
// client through them. Bounded on any input: the HTML read, the nesting followed and the Markdown
// written all have limits. Stateless; safe from any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace feeds {

// Bytes of HTML read; the rest of a longer fragment is left out.
inline constexpr std::size_t kMarkdownMaxHtmlBytes = 512 * 1024;
// Markdown written at most, and at most twice the HTML's bytes and 1 KiB; a longer result ends
// at the last whole block before the bound, then "…".
inline constexpr std::size_t kMarkdownMaxBytes = 64 * 1024;

struct MarkdownOptions {
  // The absolute form of a link or image target as the source wrote it; empty drops it. Unset:
  // targets are kept as written.
  std::function<std::string(std::string_view)> resolve;
};

std::string htmlToMarkdown(std::string_view html, const MarkdownOptions& options = {});

// `text` with every character Markdown could read as markup backslash-escaped; `lineStart`
// also escapes what only a line's start makes markup ("-", "+", "=", "1.").
std::string escapeMarkdown(std::string_view text, bool lineStart = false);

}  // namespace feeds
