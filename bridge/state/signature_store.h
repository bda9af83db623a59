#pragma once
// The persistent signature store: the signatures of events we have signed, in the "signatures"
// space of the bridge's key-value store, so that a restart or a feed that left the memory caches
// costs no curve work.
//
// A record's key is the event's public key and id (32 + 32 bytes); its value is a tag of the
// signing key (16 bytes of a hash of it, never the key itself) and the signature (64 bytes), so a
// signature is found only under the key that made it. Texts that are not 64 (keys, ids) or 128
// (signatures) hex digits are never stored.
//
// Writes are queued and made by one writer thread, in the order they were queued, many to a
// transaction: callers never wait for the disk. The writer commits in groups: what is queued
// within `commitInterval` of the first queued write goes into one transaction, so the store
// syncs at most once per interval however many REQs sign, and a Put costs its caller no
// wake-up of the writer unless the queue was empty. A crash loses at most the signatures of the
// last interval; they are made again, the same bytes (signing is deterministic), when next
// asked for. A write that fails is dropped in the same way. Reads see a signature once its group
// is committed. Safe from any thread. The store must be destroyed before the key-value store it
// writes to; the destructor writes what is still queued.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/state/key_value_store.h"
#include "nostr/error.h"
#include "nostr/thread_annotations.h"

namespace bridge {

class SignatureStore {
 public:
  using KeyTag = std::array<unsigned char, 16>;
  struct Entry {
    std::string pubkey;  // hex texts
    std::string id;
    std::string sig;
  };

  // The tag under which signatures made with `privateKeyHex` are kept.
  static KeyTag TagOf(std::string_view privateKeyHex);
  // The store in the "signatures" space of `store`.
  static nostr::Result<std::unique_ptr<SignatureStore>> Open(KeyValueStore& store);

  // 100 ms: a tenth of a second of signatures is all a crash can cost, the syncs stay at ten a
  // second at most, and a signature is readable long before a feed that left the caches is
  // asked for again.
  static constexpr std::chrono::milliseconds kCommitInterval{100};

  explicit SignatureStore(KeyValueSpace& space,
                          std::chrono::milliseconds commitInterval = kCommitInterval);
  ~SignatureStore();
  SignatureStore(const SignatureStore&) = delete;
  SignatureStore& operator=(const SignatureStore&) = delete;

  // The stored signature (128 lowercase hex digits) of event `idHex` of `pubkeyHex` made with
  // the key of `tag`; nullopt when there is none or the read fails.
  std::optional<std::string> Find(std::string_view pubkeyHex, std::string_view idHex,
                                  const KeyTag& tag) const;
  struct Found {
    std::vector<std::optional<std::string>> sigs;  // Find of each id asked for
    bool others = false;  // whether records of ids not asked for are stored under the key
  };
  // Find for each of `idsHex`, all events of `pubkeyHex`, in one read of that key's records.
  Found FindAll(std::string_view pubkeyHex, std::span<const std::string> idsHex,
                const KeyTag& tag) const;
  // Queues the signatures made with the key of `tag` to be written.
  void Put(const KeyTag& tag, std::vector<Entry> entries);
  // Queues the removal of every signature of `pubkeyHex` whose event id is not in `keepIds`.
  void KeepOnly(std::string_view pubkeyHex, std::vector<std::string> keepIds);
  // Returns once everything queued before the call is written (or has failed), which it has
  // written at once rather than at the end of the interval.
  void Flush();

 private:
  // A record as written: 144 bytes in place, no allocation of its own while queued.
  struct Packed {
    std::array<char, 64> key;    // public key, id
    std::array<char, 80> value;  // key tag, signature
  };
  struct Op {
    std::vector<Packed> puts;
    std::string keepPubkey;  // set for a KeepOnly
    std::vector<std::string> keepIds;
  };
  void enqueue(Op op, size_t records);
  void writeLoop(std::stop_token stop);
  void write(std::deque<Op>& ops);
  // Drops the records of op's public key outside its ids: from `unwritten` (the batch not yet
  // written) and from the store.
  void keepOnly(const Op& op, std::vector<KeyValueSpace::Record>& unwritten);
  // Visits the records of one public key (`prefix`, its 32 bytes) in steps of `page`, with the
  // id bytes of each.
  void walkAuthor(
      const std::string& prefix, size_t page,
      const std::function<void(std::string_view id, std::string_view value)>& visit) const;

  KeyValueSpace& space_;
  const std::chrono::milliseconds commitInterval_;
  nostr::Mutex mu_;
  std::condition_variable_any wake_;     // over mu_
  std::condition_variable_any written_;  // over mu_
  std::deque<Op> pending_ GUARDED_BY(mu_);
  size_t pendingRecords_ GUARDED_BY(mu_) = 0;
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // ops queued so far
  uint64_t done_ GUARDED_BY(mu_) = 0;     // ops written (or failed) so far
  uint64_t flushTo_ GUARDED_BY(mu_) = 0;  // ops that a Flush wants written now
  std::jthread writer_;                   // last: stopped and joined first
};

}  // namespace bridge
