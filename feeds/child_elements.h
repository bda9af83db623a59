#pragma once
// What the RSS and Atom readers share: the loop over the child elements of the element just
// opened, and tables that say which child's text goes into which field. Stateless; each call
// works on the caller's reader only.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "feeds/xml_reader.h"
#include "nostr/error.h"

namespace feeds {

// Calls onChild(name) with the reader on the start tag of each child element of the element
// just opened, in document order, until that element's end. onChild must read or skip the child
// and returns a Status; the first error ends the loop.
template <typename OnChild>
nostr::Status forEachChild(XmlReader& reader, OnChild&& onChild) {
  while (true) {
    auto token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token != XmlReader::Token::kStart) return {};
    if (auto status = onChild(reader.name()); !status) return status;
  }
}

// The text rule of plain elements (XmlReader::readText).
nostr::Result<std::string> readPlainText(XmlReader& reader);

// A child element whose text goes into a field.
struct TextField {
  std::string_view group;  // as in XmlName
  std::string_view local;
  // A plain string takes each occurrence, the last one counting; an optional one can tell a
  // missing element from an empty one.
  std::variant<std::string*, std::optional<std::string>*> target;
  bool firstOnly = false;  // later occurrences are skipped (the fallbacks take the first)
  nostr::Result<std::string> (*read)(XmlReader&) = readPlainText;
};

// Reads the element just opened into `field`.
nostr::Status readTextField(XmlReader& reader, const TextField& field);

// Reads the element just opened into the first field of `fields` for which
// matches(reader.name(), field) holds. False when there is none; the element is then unread.
template <typename Matches>
nostr::Result<bool> readMatchingField(XmlReader& reader, std::span<const TextField> fields,
                                      Matches&& matches) {
  for (const TextField& field : fields) {
    if (!matches(reader.name(), field)) continue;
    if (auto status = readTextField(reader, field); !status) return std::unexpected(status.error());
    return true;
  }
  return false;
}

}  // namespace feeds
