#pragma once
// Signs the events that the bridge builds, optionally through a bounded cache of signatures.
//
// Signing is deterministic (the same key and serialisation always give the same signature), so
// a signature made once can be handed out again without the curve work; the bytes that clients
// receive are the same either way. The cache maps (event id, signing key) to the signature,
// holds at most `capacity` entries and evicts by a clock (second-chance) sweep per shard. An
// entry is found only when both the id and the whole key match.
// Safe from any thread; shards have their own mutexes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nostr/event.h"

namespace bridge {

class SignatureCache {
 public:
  explicit SignatureCache(size_t capacity);
  // Both texts must be 64 hex digits; anything else is never cached (Find misses, Insert
  // ignores it), so unusual keys always take the full signing path.
  std::optional<std::string> Find(std::string_view idHex, std::string_view keyHex);
  void Insert(std::string_view idHex, std::string_view keyHex, std::string_view sigHex);

 private:
  using Bytes32 = std::array<unsigned char, 32>;
  // Fixed-size binary entries: about 170 bytes each with the index, no heap per entry.
  struct Slot {
    Bytes32 id;
    Bytes32 key;
    std::array<unsigned char, 64> sig;
    bool referenced = false;
  };
  struct Shard {
    std::mutex mu;
    std::vector<Slot> slots;                       // GUARDED_BY(mu); fixed size once full
    std::unordered_map<uint64_t, uint32_t> index;  // GUARDED_BY(mu): entry hash -> slot
    size_t hand = 0;                               // GUARDED_BY(mu): the clock's hand
  };
  static constexpr size_t kShards = 32;

  size_t shardCapacity_;
  std::array<Shard, kShards> shards_;
};

class EventSigner {
 public:
  // `cacheCapacity` 0 signs every event anew.
  explicit EventSigner(size_t cacheCapacity);
  // Fills `id` and `sig`; on failure leaves the event as it was (unsigned), as signEvent does.
  void Sign(nostr::Event& event, std::string_view privateKeyHex);

 private:
  std::unique_ptr<SignatureCache> cache_;
};

}  // namespace bridge
