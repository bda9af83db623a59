#pragma once
// Signs the events that the bridge builds, optionally through the persistent signature store
// or a bounded cache of signatures.
//
// Signing is deterministic (the same key and serialisation always give the same signature), so
// a signature made once can be handed out again without the curve work; the bytes that clients
// receive are the same either way. The cache maps (event id, signing key) to the signature,
// holds at most `capacity` entries and evicts by a clock (second-chance) sweep per shard. An
// entry is found only when both the id and the whole key match.
// Safe from any thread; shards have their own mutexes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/events/signing_helpers.h"
#include "bridge/state/signature_store.h"
#include "nostr/event.h"
#include "nostr/sha256.h"
#include "nostr/thread_annotations.h"

namespace quobin {
class WorkerPool;
}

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
    nostr::Mutex mu;
    std::vector<Slot> slots GUARDED_BY(mu);                       // fixed size once full
    std::unordered_map<uint64_t, uint32_t> index GUARDED_BY(mu);  // entry hash -> slot
    size_t hand GUARDED_BY(mu) = 0;                               // the clock's hand
  };
  static constexpr size_t kShards = 32;

  size_t shardCapacity_;
  std::array<Shard, kShards> shards_;
};

class EventSigner {
 public:
  // `cacheCapacity` 0 signs every event anew and keeps nothing. `strings` is the rule of the
  // ids. `helpers`, when given, lend `helperThreads` of their threads to SignAll for as long as
  // the signer lives (SigningHelpers): the pool must outlive the signer and run nothing else
  // on them.
  EventSigner(size_t cacheCapacity, nostr::EventStrings strings,
              quobin::WorkerPool* helpers = nullptr, size_t helperThreads = 0);
  ~EventSigner();
  // Signatures are then looked up in `store`, in place of the cache, and kept there once made
  // (the cache is left to SignInMemory). Call before the signer is used from other threads;
  // ignored when nothing is cached.
  void UseStore(SignatureStore* store);
  // Fills `id` and `sig`; on failure leaves the event as it was (unsigned), as signEvent does.
  void Sign(nostr::Event& event, std::string_view privateKeyHex);
  // Sign on every event, each with the same key: the store (else the cache) is asked first, in
  // one read for events of one author, and the events not found are signed across the
  // helpers' threads and the caller's, with one key pair and each serialisation hashed once.
  // Returns when all are done.
  void SignAll(std::span<nostr::Event> events, std::string_view privateKeyHex);
  // Sign through the cache alone, for an event stamped with the time of one call: the store
  // would only fill with signatures that no later call asks for.
  void SignInMemory(nostr::Event& event, std::string_view privateKeyHex);
  // SignAll of the events that `pubkeyHex`'s feed holds now, then the store drops that key's
  // other signatures (in the background), unless it was seen to hold exactly these.
  void SignFeed(std::string_view pubkeyHex, std::span<nostr::Event> events,
                std::string_view privateKeyHex);
  // How many events were signed with the curve (found neither in the cache nor in the store).
  uint64_t CurveSignatures() const { return curveSignatures_.load(std::memory_order_relaxed); }
  // How many signatures came from the cache or the store instead.
  uint64_t ReusedSignatures() const { return reusedSignatures_.load(std::memory_order_relaxed); }

 private:
  // Signs events[at[k]] for each k whose hash is hashes[at[k]] with the curve, across the
  // helpers; signedNow[k] tells which succeeded.
  void signWithCurve(std::span<nostr::Event> events, std::span<const nostr::Sha256Digest> hashes,
                     std::span<const size_t> at, std::string_view privateKeyHex,
                     std::vector<char>& signedNow);
  // SignAll through the store when there is one, else through the cache: the store holds what
  // the registry's feeds hold, which a bounded cache in front of it would only churn through
  // when more feeds are in use than it holds.
  // `storeHoldsExactly`, when given, tells whether the store held each event and no other
  // record of their key.
  void signAll(std::span<nostr::Event> events, std::string_view privateKeyHex,
               SignatureStore* store, bool* storeHoldsExactly = nullptr);
  // The known signature of each event (of id `ids[i]`), from the store or else the cache.
  SignatureStore::Found known(std::span<const nostr::Event> events,
                              std::span<const std::string> ids, std::string_view privateKeyHex,
                              SignatureStore* store);

  std::unique_ptr<SignatureCache> cache_;
  std::unique_ptr<SigningHelpers> helpers_;  // null: the caller signs alone
  const nostr::EventStrings strings_;
  SignatureStore* store_ = nullptr;  // written once, before concurrent use
  std::atomic<uint64_t> curveSignatures_{0};
  std::atomic<uint64_t> reusedSignatures_{0};
};

}  // namespace bridge
