#pragma once
// Turning listen settings into the address text that the server binds.

#include <string>

#include "framework/server.h"

namespace quobin {

// "[host]:port" when the host holds a colon (an IPv6 literal), otherwise "host:port".
std::string listenAddress(const Settings& settings);

}  // namespace quobin
