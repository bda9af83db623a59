#pragma once
// The exact JSON reader under the event and filter decoders and the message splitter: a
// validator with a nesting limit, then walks over the raw texts of members and elements of
// validated text, and the two string unescaping rules. Nothing here builds a document.
// Stateless; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/error.h"
#include "nostr/json_value.h"

namespace nostr::json {

enum class Type { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

// "null", "true", "false", "number", "string", "array" or "object".
std::string_view typeName(Type type);

// The type of a raw value of validated text.
Type typeOf(std::string_view raw);

// Succeeds when `text` holds exactly one JSON value, white space around it allowed, that nests at
// most `maxDepth` levels (every value counts one level, the outermost being level 1). Iterative,
// so any depth of input is safe. The error describes the first fault.
Status validate(std::string_view text, std::size_t maxDepth);

// The length of the JSON value that starts at text[0] (no white space before it) when it is
// well-formed and nests at most `maxDepth` levels, by the rules of validate; what follows the
// value is not examined.
std::optional<std::size_t> validPrefixLength(std::string_view text, std::size_t maxDepth);

std::size_t skipSpace(std::string_view text, std::size_t pos);
// `text` without its leading and trailing JSON white space.
std::string_view trimSpace(std::string_view text);

// The offset just past the value that starts at `pos` of validated text.
std::size_t valueEnd(std::string_view text, std::size_t pos);

// Calls f(rawName, rawValue) for each member of a raw object of validated text, in document order.
template <typename F>
void forEachMember(std::string_view object, F&& f) {
  std::size_t pos = skipSpace(object, 1);
  while (pos < object.size() && object[pos] == '"') {
    const std::size_t nameEnd = valueEnd(object, pos);
    const std::string_view name = object.substr(pos, nameEnd - pos);
    pos = skipSpace(object, skipSpace(object, nameEnd) + 1);  // past ':'
    const std::size_t end = valueEnd(object, pos);
    f(name, object.substr(pos, end - pos));
    pos = skipSpace(object, end);
    if (pos >= object.size() || object[pos] != ',') break;
    pos = skipSpace(object, pos + 1);
  }
}

// Calls f(rawElement) for each element of a raw array of validated text, in order.
template <typename F>
void forEachElement(std::string_view array, F&& f) {
  std::size_t pos = skipSpace(array, 1);
  if (pos < array.size() && array[pos] == ']') return;
  while (pos < array.size()) {
    const std::size_t end = valueEnd(array, pos);
    f(array.substr(pos, end - pos));
    pos = skipSpace(array, end);
    if (pos >= array.size() || array[pos] != ',') break;
    pos = skipSpace(array, pos + 1);
  }
}

// The text of a raw string (quotes included) of validated text under the event rule: \u0000 is a
// zero byte; a surrogate escape directly followed by another \u escape gives the combined
// character when they pair and U+FFFD for both when they do not; a surrogate escape not followed
// by a \u escape stays as its six characters. Raw bytes are kept as they are.
std::string unescapeEventString(std::string_view raw);

// The text of a raw string under the rule of general JSON readers: invalid UTF-8 bytes and
// unpaired surrogate escapes become U+FFFD, one for each.
std::string unescapeGenericString(std::string_view raw);

// A raw value of validated text as a generic value, strings by unescapeGenericString. Fails only
// for a number beyond the double-precision range.
Result<JsonValue> readGenericValue(std::string_view raw);

}  // namespace nostr::json
