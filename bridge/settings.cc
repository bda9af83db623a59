#include "bridge/settings.h"

#include <cstdlib>

#include "bridge/postgres_store.h"

namespace bridge {

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // The value is copied out below because a later change to the environment may invalidate the
    // pointer.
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
  if (auto url = env("REGISTRY_URL")) {
    if (auto checked = checkRegistryUrl(*url); !checked) return std::unexpected(checked.error());
    settings.registryUrl = *url;
  }
  if (auto text = env("PUBLIC_URL")) {
    auto url = parsePublicUrl(*text);
    if (!url) return std::unexpected(url.error());
    settings.publicUrl = std::move(*url);
  }
  return settings;
}

std::string describeSettings(const Settings& settings) {
  const std::string registry = settings.registryUrl.empty()
                                   ? ""
                                   : " REGISTRY_URL=" + redactRegistryUrl(settings.registryUrl);
  return "DB_PATH=" + settings.dbPath + registry +
         " PUBLIC_URL=" + (settings.publicUrl ? settings.publicUrl->http : "(unset)");
}

}  // namespace bridge
