// The upload form's part (multipart/form-data). The input's first line is the Content-Type, the
// rest the body. Properties: a part that is found lies inside the body, and holds no delimiter
// of the boundary, so that what is read as the OPML file is never more than its own part.

#include <cstddef>
#include <cstdint>
#include <string>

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
  const std::size_t at = contentType.find("boundary=");
  FUZZ_CHECK(at != std::string_view::npos);
  std::string boundary(contentType.substr(at + 9));
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  // The parameter may be written with other spacing than this reading takes; only then it may
  // differ.
  if (boundary.find_first_of(" \t") == std::string::npos) {
    FUZZ_CHECK(part->find("\r\n--" + boundary) == std::string_view::npos);
  }
  return 0;
}
