#pragma once
// The feed registry: the persistent map from a feed's public key (64 hex digits, the text's
// bytes as key) to its stored Entity JSON, kept in an LMDB environment in one directory.
//
// Safe for concurrent use by any number of threads (gets, sets and walks at once). Reads run in
// their own read transactions, which every operation releases before it returns, on every path.
// Writes are synced to disk before Set returns. The registry is owned by the bridge relay.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/error.h"

namespace bridge {

class FeedRegistry {
 public:
  // Opens (and creates, rwxr-xr-x, when missing) the registry in `directory`.
  static nostr::Result<std::unique_ptr<FeedRegistry>> Open(const std::string& directory);
  ~FeedRegistry();
  FeedRegistry(const FeedRegistry&) = delete;
  FeedRegistry& operator=(const FeedRegistry&) = delete;

  // The value stored under `key`; nullopt when there is none or the read fails.
  std::optional<std::string> Get(std::string_view key) const;
  // Stores `value` under `key`, replacing what was there; synced before returning.
  nostr::Status Set(std::string_view key, std::string_view value);
  // Visits every record in ascending bytewise key order. The views are valid during the call.
  nostr::Status Walk(
      const std::function<void(std::string_view key, std::string_view value)>& visit) const;

 private:
  struct Impl;
  explicit FeedRegistry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
