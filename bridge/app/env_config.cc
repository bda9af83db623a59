#include "bridge/app/env_config.h"

#include <cstdlib>

namespace bridge {

nostr::Result<std::string> requiredEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return nostr::Fail("required key " + name + " missing value");
  return std::string(value);
}

}  // namespace bridge
