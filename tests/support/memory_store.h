#pragma once
// A KeyValueStore in memory, for the bridge's tests: the state parts, the scheduler and WebSub
// run over it without an LMDB folder. It keeps the store contract of
// bridge/state/key_value_store.h (key sizes, space names, ordered walks from a key with a
// limit, one snapshot per walk) but nothing outlives the object. Safe from any thread; a walk
// visits a copy, so a visitor may write to the store.
//
// Header-only: only the bridge's tests, which link the bridge, include it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/state/key_value_store.h"
#include "nostr/thread_annotations.h"

namespace bridge_test {

class MemorySpace final : public bridge::KeyValueSpace {
 public:
  nostr::Result<std::optional<std::string>> Get(std::string_view key) const override {
    nostr::MutexLock lock(mu_);
    auto found = records_.find(key);
    if (found == records_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }

  nostr::Status Put(std::string_view key, std::string_view value) override {
    if (!validKey(key)) return nostr::Fail("bad key size " + std::to_string(key.size()));
    nostr::MutexLock lock(mu_);
    records_.insert_or_assign(std::string(key), std::string(value));
    return {};
  }

  nostr::Status PutMany(std::span<const Record> records) override {
    for (const Record& record : records) {
      if (!validKey(record.first)) {
        return nostr::Fail("bad key size " + std::to_string(record.first.size()));
      }
    }
    nostr::MutexLock lock(mu_);
    for (const Record& record : records) records_.insert_or_assign(record.first, record.second);
    return {};
  }

  nostr::Status Erase(std::string_view key) override {
    nostr::MutexLock lock(mu_);
    if (auto found = records_.find(key); found != records_.end()) records_.erase(found);
    return {};
  }

  nostr::Status Walk(std::string_view from, size_t limit, const Visitor& visit) const override {
    std::vector<Record> snapshot;
    {
      nostr::MutexLock lock(mu_);
      for (auto it = records_.lower_bound(from); it != records_.end() && snapshot.size() < limit;
           ++it) {
        snapshot.emplace_back(it->first, it->second);
      }
    }
    for (const Record& record : snapshot) visit(record.first, record.second);
    return {};
  }

 private:
  static bool validKey(std::string_view key) { return !key.empty() && key.size() <= 511; }

  mutable nostr::Mutex mu_;
  std::map<std::string, std::string, std::less<>> records_ GUARDED_BY(mu_);
};

class MemoryStore final : public bridge::KeyValueStore {
 public:
  nostr::Result<bridge::KeyValueSpace*> Space(std::string_view name) override {
    if (!bridge::isSpaceName(name)) {
      return nostr::Fail("bad space name \"" + std::string(name) + "\"");
    }
    nostr::MutexLock lock(mu_);
    auto found = spaces_.find(name);
    if (found == spaces_.end()) {
      found = spaces_.emplace(std::string(name), std::make_unique<MemorySpace>()).first;
    }
    return found->second.get();
  }

 private:
  nostr::Mutex mu_;
  std::map<std::string, std::unique_ptr<MemorySpace>, std::less<>> spaces_ GUARDED_BY(mu_);
};

// A store over a MemoryStore it does not own: what a part that owns its store (FeedRegistry::Over)
// is handed, so that a test's records outlive the part and a reopened part finds them, as it
// would in a folder.
class SharedMemoryStore final : public bridge::KeyValueStore {
 public:
  explicit SharedMemoryStore(MemoryStore& store) : store_(store) {}
  nostr::Result<bridge::KeyValueSpace*> Space(std::string_view name) override {
    return store_.Space(name);
  }

 private:
  MemoryStore& store_;
};

}  // namespace bridge_test
