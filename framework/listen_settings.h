#pragma once
// The listen settings of the environment, and the address text that the server binds.

#include <string>

#include "nostr/error.h"

namespace quobin {

// Listen settings from the environment: HOST (default "0.0.0.0"), PORT (default "7447").
struct Settings {
  std::string Host = "0.0.0.0";
  std::string Port = "7447";
};
// An error naming the variable when HOST is neither empty, an IP literal nor a host name, or
// PORT is not a whole number from 0 to 65535.
nostr::Result<Settings> ReadSettings();

// "[host]:port" when the host holds a colon (an IPv6 literal), otherwise "host:port".
std::string listenAddress(const Settings& settings);

}  // namespace quobin
