#include "framework/listen_settings.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "nostr/text.h"

namespace quobin {
namespace {

// A default applies only when the variable is absent; present but empty gives "".
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::move(fallback);
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Empty (every address), an IP literal (an IPv6 one with its zone), or a name to resolve.
bool isListenHost(const std::string& host) {
  if (host.empty()) return true;
  boost::system::error_code error;
  (void)boost::asio::ip::make_address(host, error);
  if (!error) return true;
  if (host.find(':') != std::string::npos || host.size() > 253) return false;
  for (char c : host) {
    if (!isHostNameChar(c)) return false;
  }
  return true;
}

// Digits only, 0 to 65535: the resolver would take a service name or a sign, and wrap a larger
// number around to another port.
bool isPortNumber(const std::string& port) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && error == std::errc() && end == port.data() + port.size() &&
         value <= 65535;
}

}  // namespace

nostr::Result<Settings> ReadSettings() {
  Settings settings;
  settings.Host = envOr("HOST", settings.Host);
  settings.Port = envOr("PORT", settings.Port);
  if (!isListenHost(settings.Host)) {
    return nostr::Fail("HOST: " + nostr::quoteText(settings.Host) +
                       " is neither an IP address nor a host name");
  }
  if (!isPortNumber(settings.Port)) {
    return nostr::Fail("PORT: " + nostr::quoteText(settings.Port) +
                       " is not a port number (a whole number from 0 to 65535)");
  }
  return settings;
}

std::string listenAddress(const Settings& settings) {
  if (settings.Host.find(':') != std::string::npos) {
    return "[" + settings.Host + "]:" + settings.Port;
  }
  return settings.Host + ":" + settings.Port;
}

}  // namespace quobin
