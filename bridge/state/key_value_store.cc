#include "bridge/state/key_value_store.h"

#include <algorithm>

namespace bridge {

const nostr::Error& ErrStorageUnavailable() {
  static const nostr::Error error = nostr::Error::New("storage unavailable");
  return error;
}

bool isSpaceName(std::string_view name) {
  constexpr size_t kMaxLength = 31;
  if (name.size() > kMaxLength) return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

nostr::Result<std::string> KeyValueSpace::Claim(std::string_view key, std::string_view value) {
  auto found = Get(key);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  if (auto stored = Put(key, value); !stored) return std::unexpected(stored.error());
  return std::string(value);
}

}  // namespace bridge
