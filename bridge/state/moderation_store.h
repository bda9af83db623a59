#pragma once
// What the relay's admins have banned or blocked: feeds by public key, single events by id,
// client addresses and ranges, and hosts that may not be registered. Kept in the "moderation"
// space of the registry's store ("p/<pubkey>", "e/<id>", "a/<range>", "h/<host>", each holding
// the reason given), and held in memory as one snapshot that readers take without a lock, so
// that the checks on every connection and every answer cost a hash lookup.
//
// Another instance over the same PostgreSQL store changes the space too: Reload reads it again
// (the program does so every few seconds, see ModerationRefresher). The lists are small and
// changed by hand, so reading them whole is cheap. Safe from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/state/key_value_store.h"
#include "framework/address_range.h"
#include "nostr/error.h"
#include "nostr/thread_annotations.h"

namespace bridge {

enum class ModerationList { kPubkeys, kEvents, kAddresses, kHosts };

class ModerationStore {
 public:
  // Opens (creates) the space in `store`, which must outlive this, and reads it.
  static nostr::Result<std::unique_ptr<ModerationStore>> Open(KeyValueStore& store);
  ModerationStore(const ModerationStore&) = delete;
  ModerationStore& operator=(const ModerationStore&) = delete;

  // Adds (or gives a new reason for) `entry`, which must already be in its normal form
  // (normalEntry), stored before it takes effect.
  nostr::Status Add(ModerationList list, std::string_view entry, std::string_view reason);
  nostr::Status Remove(ModerationList list, std::string_view entry);
  // Reads the whole space again, taking in what other instances changed.
  nostr::Status Reload();
  // `changed` is called after each change of the blocked addresses (by Add, Remove, or a
  // Reload that finds one), on the thread that made it, outside the store's lock: the program
  // closes the connections a new block refuses. Replaces the one before; empty: none.
  void WhenAddressesChange(std::function<void()> changed);

  // The entries of `list` with their reasons, in ascending order.
  std::map<std::string, std::string> Entries(ModerationList list) const;

  bool IsBannedPubkey(std::string_view pubkey) const;
  bool IsBannedEvent(std::string_view id) const;
  // Whether any feed is banned: walks of the registry look at each key only then.
  bool BansPubkeys() const { return !lists()->entries[indexOf(ModerationList::kPubkeys)].empty(); }
  // Whether any event is banned: answers check each event's id only then.
  bool BansEvents() const { return !lists()->entries[indexOf(ModerationList::kEvents)].empty(); }
  bool IsBlockedAddress(std::string_view address) const;
  // True when `host` (any case) or a domain above it is blocked: "example.com" blocks
  // "feeds.example.com" too.
  bool IsBlockedHost(std::string_view host) const;
  // IsBlockedHost of the host of `url` (an absolute URL); false when it has none.
  bool IsBlockedUrl(std::string_view url) const;

 private:
  struct Lists {
    std::map<std::string, std::string> entries[4];
    std::vector<quobin::AddressRange> ranges;
  };
  explicit ModerationStore(KeyValueSpace& space) : space_(space) {}
  // Stores `lists` as the snapshot; the address callback when their addresses changed, to call
  // once the lock is released.
  std::function<void()> replaceLocked(std::shared_ptr<const Lists> lists) REQUIRES(writeMutex_);
  std::shared_ptr<const Lists> lists() const { return lists_.load(); }
  static std::size_t indexOf(ModerationList list) { return static_cast<std::size_t>(list); }

  KeyValueSpace& space_;
  // Writers take turns so that a reload never loses a change made beside it.
  nostr::Mutex writeMutex_;
  std::atomic<std::shared_ptr<const Lists>> lists_;
  std::function<void()> addressesChanged_ GUARDED_BY(writeMutex_);
};

// The normal form of an entry of `list`: lowercase hex of 64 digits for keys and ids (an npub
// or note is decoded), an address range's written form, a lowercase host name. An error when
// it is none of these.
nostr::Result<std::string> normalEntry(ModerationList list, std::string_view text);

// Calls Reload every `period` on a thread of its own, until destroyed.
class ModerationRefresher {
 public:
  ModerationRefresher(ModerationStore& store, std::chrono::milliseconds period);
  ~ModerationRefresher();
  ModerationRefresher(const ModerationRefresher&) = delete;
  ModerationRefresher& operator=(const ModerationRefresher&) = delete;

 private:
  ModerationStore& store_;
  const std::chrono::milliseconds period_;
  nostr::Mutex mutex_;
  nostr::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace bridge
