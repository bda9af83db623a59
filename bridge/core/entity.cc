#include "bridge/core/entity.h"

#include <simdjson.h>

#include "nostr/json_writer.h"

namespace bridge {

std::string encodeEntity(const Entity& entity) {
  std::string out = "{\"PrivateKey\":";
  nostr::appendHtmlSafeString(out, entity.PrivateKey);
  out += ",\"URL\":";
  nostr::appendHtmlSafeString(out, entity.URL);
  out += '}';
  return out;
}

namespace {

std::string_view typeName(simdjson::dom::element_type type) {
  using simdjson::dom::element_type;
  switch (type) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

nostr::Result<Entity> decodeEntity(std::string_view json) {
  // One parser per thread: a DOM parser keeps its buffers between documents.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto error = parser.parse(padded).get(root)) {
    return nostr::Fail(std::string("invalid JSON: ") + simdjson::error_message(error));
  }
  simdjson::dom::object object;
  if (root.get(object)) {
    return nostr::Fail("cannot read " + std::string(typeName(root.type())) + " as an Entity");
  }
  Entity entity;
  for (auto [key, value] : object) {
    std::string* field = nullptr;
    if (key == "PrivateKey") field = &entity.PrivateKey;
    if (key == "URL") field = &entity.URL;
    if (field == nullptr) continue;
    std::string_view text;
    if (value.get(text)) {
      return nostr::Fail("cannot read " + std::string(typeName(value.type())) +
                         " into Entity field " + std::string(key) + " of type string");
    }
    field->assign(text);
  }
  return entity;
}

}  // namespace bridge
