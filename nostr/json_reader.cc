/*
 * Splits JSON text into raw pieces for callers, checking the whole input with json::validate first
 * because the scanning helpers assume text that has passed it.
 */
#include "nostr/json_reader.h"

#include <limits>

#include "nostr/json_scanner.h"

namespace nostr {

std::optional<std::vector<std::string_view>> parseArrayElements(std::string_view json) {
  if (!json::validate(json, std::numeric_limits<std::size_t>::max())) return std::nullopt;
  const std::string_view value = json::trimSpace(json);
  const json::Type type = json::typeOf(value);
  if (type == json::Type::kNull) return std::vector<std::string_view>{};
  if (type != json::Type::kArray) return std::nullopt;
  std::vector<std::string_view> elements;
  json::forEachElement(value, [&](std::string_view element) { elements.push_back(element); });
  return elements;
}

std::optional<std::string> parseJsonString(std::string_view raw) {
  // A depth of 1 admits scalars and empty containers; the type test below then turns away
  // everything but strings.
  if (!json::validate(raw, 1)) return std::nullopt;
  const std::string_view value = json::trimSpace(raw);
  if (json::typeOf(value) != json::Type::kString) return std::nullopt;
  return json::unescapeGenericString(value);
}

}  // namespace nostr
