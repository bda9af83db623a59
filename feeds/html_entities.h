#pragma once
// Character and entity references in feed text: numeric references and the named character
// references of HTML (a generated table), decoded leniently. Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace feeds {

// The replacement text of the named reference `name` (written without "&" and ";"), or nullopt.
std::optional<std::string_view> namedEntity(std::string_view name);

// Appends `text` to `out` with each reference ("&#233;", "&#xE9;", "&eacute;") decoded once.
// A reference that is malformed, unknown or names no allowed code point stays as written.
void appendDecodedReferences(std::string_view text, std::string& out);

}  // namespace feeds
