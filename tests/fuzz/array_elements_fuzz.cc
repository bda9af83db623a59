// Splitting a client message into its raw elements, and unescaping the ones that are strings.
// Property: every element is a non-empty, trimmed view into the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nostr/json_reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json = tavrin_fuzz::asText(data, size);
  auto elements = nostr::parseArrayElements(json);
  if (!elements) return 0;
  for (std::string_view element : *elements) {
    FUZZ_CHECK(!element.empty());
    FUZZ_CHECK(element.data() >= json.data());
    FUZZ_CHECK(element.data() + element.size() <= json.data() + json.size());
    FUZZ_CHECK(!isJsonSpace(element.front()) && !isJsonSpace(element.back()));
    auto text = nostr::parseJsonString(element);
    FUZZ_CHECK(text.has_value() == (element.front() == '"'));
  }
  return 0;
}
