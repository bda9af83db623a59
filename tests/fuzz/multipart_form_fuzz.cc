// The upload form's part (multipart/form-data). The input's first line is the Content-Type, the
// rest the body. Properties: a part that is found lies inside the body, after the blank line
// that ends its headers and right before a delimiter, so that what is read as the OPML file is
// never more than its own part.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/web/multipart_form.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tavrin_fuzz::asText(data, size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view contentType = input.substr(0, newline);
  const std::string_view body = input.substr(newline + 1);
  const auto part = bridge::formPart(contentType, body, "opml");
  if (!part) return 0;
  FUZZ_CHECK(part->data() >= body.data());
  FUZZ_CHECK(part->data() + part->size() <= body.data() + body.size());
  // A part sits between the blank line that ends its headers and the next delimiter.
  const std::size_t start = static_cast<std::size_t>(part->data() - body.data());
  FUZZ_CHECK(start >= 4 && body.substr(start - 4, 4) == "\r\n\r\n");
  FUZZ_CHECK(body.substr(start + part->size(), 4) == "\r\n--");
  return 0;
}
