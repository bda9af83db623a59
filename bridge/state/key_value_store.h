#pragma once
// The bridge's persistent state: named key-value spaces behind one small interface, so that the
// code keeping state never knows which backend holds it.
//
// A space maps byte-string keys to byte-string values, in ascending bytewise key order. The
// space named "" holds the feed registry's records; every other feature keeps its state in a
// space of its own, named with 1 to 31 characters of [a-z0-9_] (so a name is never a
// registry key). Backends:
//   - LMDB (the default): one environment in a directory; the "" space is the environment's
//     main database, exactly as the registry has always been stored, and every other space is
//     an LMDB named database beside it.
//   - PostgreSQL (REGISTRY_URL): each space is a table.
//
// Contract, for every backend:
//   - Open spaces with Space() during start-up, before serving (it may write to create the
//     space); the handle stays valid as long as the store and may be used from any thread.
//   - Keys are 1 to 511 bytes; an empty or longer key is never stored (Put fails, Get finds
//     nothing). Values are any bytes, up to a few megabytes.
//   - Every write (Put, PutMany, Erase) is committed and synced to durable storage before it
//     returns success. PutMany is one transaction: all of its records or none.
//   - Reads see every write that returned before they began. A Walk is one consistent snapshot.
//   - Failures are values: Get reports "not found" as nullopt and a failure (storage unreachable,
//     damaged) as an error, so callers can tell the two apart. When the storage is unreachable,
//     the error Is() ErrStorageUnavailable.
//   - Safe for concurrent use by any number of threads (gets, puts, walks at once).

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nostr/error.h"

namespace bridge {

// Is() by every failure that comes from the storage being out of reach (a database server down
// or unreachable), as opposed to a refused or damaged record. Such failures may pass.
const nostr::Error& ErrStorageUnavailable();

class KeyValueSpace {
 public:
  using Record = std::pair<std::string, std::string>;  // key, value
  // Views are valid during the call only.
  using Visitor = std::function<void(std::string_view key, std::string_view value)>;

  virtual ~KeyValueSpace() = default;

  // The value under `key`; nullopt when there is none.
  virtual nostr::Result<std::optional<std::string>> Get(std::string_view key) const = 0;
  // Stores `value` under `key`, replacing what was there.
  virtual nostr::Status Put(std::string_view key, std::string_view value) = 0;
  // Stores all `records` in one transaction (later records win over earlier ones).
  virtual nostr::Status PutMany(std::span<const Record> records) = 0;
  // Removes `key`; removing a key that is not there succeeds.
  virtual nostr::Status Erase(std::string_view key) = 0;
  // Visits, in ascending key order, the records whose key is at least `from` ("" for the first),
  // at most `limit` of them. To page on, call again from the last key visited plus a '\0' byte.
  virtual nostr::Status Walk(std::string_view from, size_t limit, const Visitor& visit) const = 0;
  // Stores `value` under `key` unless a value is there already, and returns the value in force:
  // of processes claiming one key at once, exactly one stores its own. The LMDB and PostgreSQL
  // backends claim in one transaction; this fallback (get, then put) is for stores of one
  // process, such as tests'.
  virtual nostr::Result<std::string> Claim(std::string_view key, std::string_view value);
};

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // The space `name` ("" for the registry's records), created when missing. Fails for a name
  // outside the rule above or when the backend cannot create it. Calling it again with the same
  // name gives the same handle.
  virtual nostr::Result<KeyValueSpace*> Space(std::string_view name) = 0;
};

// True for "" and for 1 to 31 characters of [a-z0-9_].
bool isSpaceName(std::string_view name);

}  // namespace bridge
