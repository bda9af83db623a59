#pragma once
// Reading the bridge's configuration from the environment. Reads the process environment, so
// call it before other threads change it (the framework calls FeedRelay::Init once at start).

#include <string>

#include "nostr/error.h"

namespace bridge {

// The value of the required variable `name`; an empty value is accepted. When it is not set:
// "required key <name> missing value". The error never carries a value.
nostr::Result<std::string> requiredEnv(const std::string& name);

}  // namespace bridge
