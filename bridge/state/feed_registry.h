#pragma once
// The feed registry: the persistent map from a feed's public key (64 hex digits, the text's
// bytes as key) to its stored Entity JSON, kept in the "" space of a KeyValueStore (by default
// an LMDB environment in one directory, where the records sit in its main database).
//
// Safe for concurrent use by any number of threads (gets, sets and walks at once). Writes are
// synced to disk before Set returns. The registry owns its store and is owned by the bridge
// relay; other state lives in other spaces of the same store (see store()).
//
// With a ModerationStore (Hide), the records of banned feeds are kept but read as absent: Get
// finds nothing and walks pass over them, so every reader (answers, polling, the page, the API,
// exports) leaves them out until they are unbanned.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/state/key_value_store.h"
#include "bridge/state/moderation_store.h"
#include "nostr/error.h"

namespace bridge {

class FeedRegistry {
 public:
  // Opens (and creates, rwxr-xr-x, when missing) an LMDB registry in `directory`.
  static nostr::Result<std::unique_ptr<FeedRegistry>> Open(const std::string& directory);
  // The registry in the "" space of `store`.
  static nostr::Result<std::unique_ptr<FeedRegistry>> Over(std::unique_ptr<KeyValueStore> store);
  FeedRegistry(const FeedRegistry&) = delete;
  FeedRegistry& operator=(const FeedRegistry&) = delete;

  // The value stored under `key`; nullopt when there is none or the read fails.
  std::optional<std::string> Get(std::string_view key) const;
  // The same, with the failure of a read that failed (Is() ErrStorageUnavailable when the
  // storage is out of reach) apart from a record that is not there (nullopt).
  nostr::Result<std::optional<std::string>> Find(std::string_view key) const;
  // Stores `value` under `key`, replacing what was there; synced before returning. A failure
  // because the storage is out of reach Is() ErrStorageUnavailable.
  nostr::Status Set(std::string_view key, std::string_view value);
  // Removes the record under `key` for good; removing one that is not there succeeds.
  nostr::Status Erase(std::string_view key);
  // Visits every record in ascending bytewise key order. The views are valid during the call.
  nostr::Status Walk(
      const std::function<void(std::string_view key, std::string_view value)>& visit) const;
  // The same for at most `limit` records whose key is at least `from`.
  nostr::Status WalkFrom(
      std::string_view from, size_t limit,
      const std::function<void(std::string_view key, std::string_view value)>& visit) const;

  // From now on, the records `moderation` bans are hidden (see above). Called once during
  // start-up, before serving; `moderation` outlives the registry's readers.
  void Hide(const ModerationStore* moderation) { moderation_ = moderation; }
  // Whether the record under `key` is hidden by a ban.
  bool IsHidden(std::string_view key) const {
    return moderation_ != nullptr && moderation_->IsBannedPubkey(key);
  }

  // The store the registry lives in, for the spaces of other state.
  KeyValueStore& store() const { return *store_; }

 private:
  FeedRegistry(std::unique_ptr<KeyValueStore> store, KeyValueSpace& records)
      : store_(std::move(store)), records_(records) {}
  std::unique_ptr<KeyValueStore> store_;
  KeyValueSpace& records_;
  const ModerationStore* moderation_ = nullptr;
};

}  // namespace bridge
