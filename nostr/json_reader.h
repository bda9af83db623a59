#pragma once
// Reading pieces of JSON messages without building a document. Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nostr {

// The elements of a JSON array as their raw texts (white space around each trimmed), views into
// `json`. The literal null gives an empty list. nullopt when `json` is not valid JSON or holds
// neither an array nor null.
std::optional<std::vector<std::string_view>> parseArrayElements(std::string_view json);

// The unescaped text of a raw JSON string element (white space around it allowed), read as
// general JSON readers do: invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD.
// nullopt when `raw` is not a JSON string.
std::optional<std::string> parseJsonString(std::string_view raw);

}  // namespace nostr
