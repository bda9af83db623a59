// The Markdown of arbitrary HTML. Properties: it is valid UTF-8 and within its bounds, and
// escaped text reads back as the text it was.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/html_markdown.h"
#include "nostr/utf8.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string html(tavrin_fuzz::asText(data, size));
  const std::string markdown = feeds::htmlToMarkdown(html);
  FUZZ_CHECK(markdown.size() <= feeds::kMarkdownMaxBytes);
  // Twice the HTML, whose invalid bytes each become three.
  FUZZ_CHECK(markdown.size() <= 6 * html.size() + 1024);
  FUZZ_CHECK(nostr::toValidUtf8(markdown) == markdown);
  // Escaped text reads back as the text: each backslash escapes exactly the next character.
  const std::string escaped = feeds::escapeMarkdown(html, size % 2 == 0);
  std::string unescaped;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\') ++i;
    if (i < escaped.size()) unescaped.push_back(escaped[i]);
  }
  FUZZ_CHECK(unescaped == html);
  return 0;
}
