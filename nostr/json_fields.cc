#include "nostr/json_fields.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "nostr/json_scanner.h"
#include "nostr/text.h"

namespace nostr::json {
namespace {

std::unexpected<Error> wrongType(std::string_view wanted, std::string_view raw) {
  return Fail(
      fmt::format("value doesn't contain {}; it contains {}", wanted, typeName(typeOf(raw))));
}

// The whole number text read at once; with a fraction or an exponent it is a syntax error, and
// beyond the signed 64-bit range a range error, whichever comes first.
Result<int64_t> readStrictInt64(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t start = negative ? 1 : 0;
  // The magnitude may reach 2^63 when negative.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + negative;
  uint64_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return Fail(fmt::format("parsing {}: invalid syntax", quoteText(text)));
    }
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) {
      return Fail(fmt::format("parsing {}: value out of range", quoteText(text)));
    }
    value = value * 10 + digit;
  }
  if (text.size() == start) return Fail(fmt::format("parsing {}: invalid syntax", quoteText(text)));
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

template <typename T, typename ReadElement>
Result<std::vector<T>> readArray(std::string_view raw, ReadElement readElement) {
  if (typeOf(raw) != Type::kArray) return wrongType("array", raw);
  std::vector<T> values;
  std::optional<Error> failure;
  forEachElement(raw, [&](std::string_view element) {
    if (failure) return;
    auto value = readElement(element);
    if (!value) {
      failure = value.error();
    } else {
      values.push_back(std::move(*value));
    }
  });
  if (failure) return std::unexpected(*failure);
  return values;
}

}  // namespace

Result<std::string> readString(std::string_view raw) {
  if (typeOf(raw) != Type::kString) return wrongType("string", raw);
  return unescapeEventString(raw);
}

Result<int64_t> readInt64(std::string_view raw) {
  if (typeOf(raw) != Type::kNumber) return wrongType("number", raw);
  // Up to 18 digits cannot overflow, so they are read on the spot; a number that is still all
  // digits at its 19th character goes to the strict reader.
  const std::string_view text = raw;
  const bool negative = text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Checked before the digit is added: a 19th digit could overflow the accumulator.
    if (i >= 18) return readStrictInt64(text);
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i < text.size()) {
    return Fail(fmt::format("unparsed tail left after parsing int64 form {}: {}", quoteText(text),
                            quoteText(text.substr(i))));
  }
  return negative ? -value : value;
}

Result<std::vector<std::string>> readStringArray(std::string_view raw) {
  return readArray<std::string>(raw, readString);
}

Result<std::vector<std::vector<std::string>>> readStringArrays(std::string_view raw) {
  return readArray<std::vector<std::string>>(raw, readStringArray);
}

Result<std::vector<int64_t>> readInt64Array(std::string_view raw) {
  return readArray<int64_t>(raw, readInt64);
}

}  // namespace nostr::json
