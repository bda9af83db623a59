/*
 * Carries the listen settings from the environment to a running server: Start reads them,
 * StartConf joins them into one address, and the Server built from it serves until its own Start
 * returns.
 */
#include "framework/settings.h"

#include <cstdlib>

namespace quobin {
namespace {

// A default applies only when the variable is absent; present but empty gives "".
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::move(fallback);
}

}  // namespace

Result<Settings> ReadSettings() {
  Settings settings;
  settings.Host = envOr("HOST", settings.Host);
  settings.Port = envOr("PORT", settings.Port);
  return settings;
}

std::string listenAddress(const Settings& settings) {
  // The host must come without brackets: "::1" with "7447" gives "[::1]:7447", which keeps the
  // port's colon apart.
  if (settings.Host.find(':') != std::string::npos) {
    return "[" + settings.Host + "]:" + settings.Port;
  }
  return settings.Host + ":" + settings.Port;
}

Status Start(Relay& relay) {
  auto settings = ReadSettings();
  if (!settings) return std::unexpected(Error::Wrap("env", settings.error()));
  return StartConf(*settings, relay);
}

Status StartConf(const Settings& settings, Relay& relay, ServerOptions options) {
  // The temporary Server is destroyed once its Start returns; it holds relay by reference, so
  // relay must outlive this call.
  return NewServer(listenAddress(settings), relay, options)->Start();
}

std::unique_ptr<Server> NewServer(std::string addr, Relay& relay, ServerOptions options) {
  return std::make_unique<Server>(std::move(addr), relay, options);
}

}  // namespace quobin
