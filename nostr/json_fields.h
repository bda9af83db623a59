#pragma once
// Typed readers for the member values of events and filters, with the error reasons that
// clients see ("value doesn't contain number; it contains string", ...). They take raw values
// of text that json::validate accepted. Stateless; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"

namespace nostr::json {

// A string value, unescaped by the event rule.
Result<std::string> readString(std::string_view raw);

// An integer: an optional minus sign and decimal digits within the signed 64-bit range.
Result<int64_t> readInt64(std::string_view raw);

// An array of strings.
Result<std::vector<std::string>> readStringArray(std::string_view raw);

// An array of arrays of strings.
Result<std::vector<std::vector<std::string>>> readStringArrays(std::string_view raw);

// An array of integers.
Result<std::vector<int64_t>> readInt64Array(std::string_view raw);

}  // namespace nostr::json
