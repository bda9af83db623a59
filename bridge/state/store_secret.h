#pragma once
// One SECRET per store: the first instance to start on a store keeps a fingerprint of its
// secret there (secret_fingerprint.h: never the secret itself), and an instance whose secret
// does not match it is refused, since it would serve every registered feed under keys that
// feed was never registered with. A store without a fingerprint, new or from before, takes the
// first instance's; instances starting at once on such a store claim it once (Claim), so one
// of two with different secrets is refused.
//
// An empty SECRET is checked against a fingerprint there but claims no store: that secret is
// warned about as a mistake, and the first real one should claim the store.

#include <string_view>

#include "bridge/state/key_value_store.h"
#include "nostr/error.h"

namespace bridge {

// Checks `secret` against the fingerprint in `store`, claiming the store first when it has
// none. The error says what to do and never holds the secret.
nostr::Status checkStoreSecret(KeyValueStore& store, std::string_view secret);

}  // namespace bridge
