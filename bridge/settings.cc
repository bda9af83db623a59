#include "bridge/settings.h"

#include <cstdlib>

namespace bridge {

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

nostr::Result<Settings> readSettings(const EnvLookup& env) {
  Settings settings;
  if (auto path = env("DB_PATH")) {
    if (path->empty()) return nostr::Fail("DB_PATH must name a directory, not be empty");
    settings.dbPath = *path;
  }
  if (auto text = env("PUBLIC_URL")) {
    auto url = parsePublicUrl(*text);
    if (!url) return std::unexpected(url.error());
    settings.publicUrl = std::move(*url);
  }
  return settings;
}

std::string describeSettings(const Settings& settings) {
  return "DB_PATH=" + settings.dbPath +
         " PUBLIC_URL=" + (settings.publicUrl ? settings.publicUrl->http : "(unset)");
}

}  // namespace bridge
