#include "bridge/core/query_string.h"

#include "nostr/text.h"

namespace bridge {

std::optional<std::string> unescapeQueryComponent(std::string_view text) {
  return nostr::percentDecode(text, true);
}

std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescapeQueryComponent(pair.substr(0, eq));
    auto value = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                                     : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

}  // namespace bridge
