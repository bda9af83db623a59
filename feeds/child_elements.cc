/*
 * Moves the text of one child element into the string its table entry points to.
 */
#include "feeds/child_elements.h"

#include <utility>

namespace feeds {

nostr::Result<std::string> readPlainText(XmlReader& reader) { return reader.readText(); }

nostr::Status readTextField(XmlReader& reader, const TextField& field) {
  auto* optional = std::get_if<std::optional<std::string>*>(&field.target);
  // Skipping still consumes the element, as forEachChild requires. An empty first occurrence
  // counts as present.
  if (field.firstOnly && optional && **optional) return reader.skipElement();
  auto text = field.read(reader);
  if (!text) return std::unexpected(text.error());
  if (optional) {
    **optional = std::move(*text);
  } else {
    *std::get<std::string*>(field.target) = std::move(*text);
  }
  return {};
}

}  // namespace feeds
