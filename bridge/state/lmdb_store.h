#pragma once
// The LMDB backend of the KeyValueStore (see key_value_store.h for the contract): one LMDB
// environment in a directory. The "" space is the environment's main database, byte for byte
// the registry's layout; every other space is a named database in the same environment.

#include <memory>
#include <string>

#include "bridge/state/key_value_store.h"

namespace bridge {

// Opens the environment in `directory`, creating it and the folders above it (rwxr-xr-x less
// the umask) when missing.
nostr::Result<std::unique_ptr<KeyValueStore>> openLmdbStore(const std::string& directory);

}  // namespace bridge
