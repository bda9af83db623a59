#pragma once
// Reading form values from a URL query string: pairs split at "&", names and values
// percent-decoded with "+" as a blank. Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// The first value of `name` in `query`; nullopt when there is none. Pairs whose escapes do
// not decode are skipped.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name);

// `text` with "+" as a blank and %XX decoded; nullopt for a bad escape.
std::optional<std::string> unescapeQueryComponent(std::string_view text);

}  // namespace bridge
