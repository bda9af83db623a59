#pragma once
// A generic JSON value: what an event's extra members hold.
// A plain value type; copies are independent.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace nostr {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Objects keep their members sorted by name (byte order), which is also how they are written.
using JsonObject = std::map<std::string, JsonValue>;

struct JsonValue {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value = nullptr;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

}  // namespace nostr
