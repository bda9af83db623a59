#include "framework/listen_settings.h"

#include <cstdlib>
#include <utility>

namespace quobin {
namespace {

// A default applies only when the variable is absent; present but empty gives "".
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::move(fallback);
}

}  // namespace

nostr::Result<Settings> ReadSettings() {
  Settings settings;
  settings.Host = envOr("HOST", settings.Host);
  settings.Port = envOr("PORT", settings.Port);
  return settings;
}

std::string listenAddress(const Settings& settings) {
  if (settings.Host.find(':') != std::string::npos) {
    return "[" + settings.Host + "]:" + settings.Port;
  }
  return settings.Host + ":" + settings.Port;
}

}  // namespace quobin
