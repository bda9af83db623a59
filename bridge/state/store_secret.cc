#include "bridge/state/store_secret.h"

#include <string>

#include "bridge/core/secret_fingerprint.h"

namespace bridge {

namespace {

constexpr std::string_view kSpace = "store_identity";
constexpr std::string_view kKey = "secret_fingerprint";

}  // namespace

nostr::Status checkStoreSecret(KeyValueStore& store, std::string_view secret) {
  auto space = store.Space(kSpace);
  if (!space) return std::unexpected(space.error());
  nostr::Result<std::optional<std::string>> kept = (*space)->Get(kKey);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) {
    if (secret.empty()) return {};
    auto claimed = (*space)->Claim(kKey, makeSecretFingerprint(secret));
    if (!claimed) return std::unexpected(claimed.error());
    *kept = std::move(*claimed);
  }
  switch (matchSecretFingerprint(**kept, secret)) {
    case FingerprintMatch::kSame:
      return {};
    case FingerprintMatch::kOther:
      return nostr::Fail(
          "SECRET is not the secret this store was first used with (the store keeps a "
          "fingerprint of that one): every feed's keys follow from it, so start with the same "
          "SECRET as the other instances, or give this one a store of its own");
    case FingerprintMatch::kUnreadable:
      break;
  }
  return nostr::Fail("the store's fingerprint of SECRET (space " + std::string(kSpace) +
                     ") is unreadable");
}

}  // namespace bridge
