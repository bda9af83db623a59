// Joining link targets onto a base URL. The input is the base URL and the parts to join, one
// per line. Property: what urljoin writes out parses again as a URL.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "feeds/urljoin.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = tavrin_fuzz::asText(data, size);
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::string_view base = lines.front();
  const std::span<const std::string_view> parts(lines.data() + 1, lines.size() - 1);
  auto joined = feeds::urljoin(base, parts);
  if (!joined) return 0;
  FUZZ_CHECK(feeds::urljoin(*joined, {}).has_value());
  return 0;
}
