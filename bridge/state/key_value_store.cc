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

}  // namespace bridge
