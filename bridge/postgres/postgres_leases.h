#pragma once
// Feed leases in the shared PostgreSQL database, so that of several instances sharing a
// registry exactly one polls each feed at a time. One row per feed in `feed_leases` (feed,
// owner, expires); expiry is the database's own clock, so the instances' clocks do not matter.
//
// With a lease period L: a lease taken or renewed expires 3/4 L later, and the scheduler calls
// Refresh every L/4, so a renewal may be late by up to L/2 before the lease lapses, and a feed
// whose owner died is taken over at most L after its last renewal (3/4 L to expire, L/4 for the
// next instance's refresh). This instance counts a lease as its own until 2/3 L after the
// refresh began, before the row can expire. Every statement is one short transaction: rows are
// taken and asked for with SELECT ... FOR UPDATE SKIP LOCKED, so instances refreshing at once
// never wait for each other's choices, and nothing is held open between refreshes.
//
// Each refresh is also this instance's heartbeat (a row of `live_instances`, expiring like a
// lease), and the leases are shared out among the live instances (lease_share.h): free feeds
// are taken up to the share and its slack (beyond it only once free for L/2, so that a feed no
// other instance wants is never left unpolled); one over its share gives up the excess that
// instances below theirs asked for, which those take once the row is free. Leave, at a clean stop,
// deletes the heartbeat and the leases, so the others' shares grow and they take the feeds at their
// next refresh.
//
// Safe from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/core/feed_leases.h"
#include "bridge/postgres/postgres_pool.h"
#include "nostr/thread_annotations.h"

namespace bridge {

class PgFeedLeases final : public FeedLeases {
 public:
  // `owner` names this instance in the rows (unique among the instances); `pool` outlives this.
  PgFeedLeases(PgPool& pool, std::chrono::milliseconds period, std::string owner,
               std::function<void(std::string_view message)> log);

  std::unordered_set<std::string> Refresh(const std::unordered_set<std::string>& wanted) override;
  void Release(const std::vector<std::string>& feedKeys) override;
  void Leave() override;
  bool Owns(const std::string& feedKey) const override;
  std::optional<std::chrono::milliseconds> RenewEvery() const override { return period_ / 4; }
  bool HandsOver() const override { return true; }

  const std::string& owner() const { return owner_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The heartbeat, then the leases of `wanted` (joined in `keys`) that are ours after
  // renewing, handing over, taking and asking (lease_share.h).
  nostr::Result<std::unordered_set<std::string>> balance(
      const std::string& keys, const std::unordered_set<std::string>& wanted);
  // Gives up `feedKeys` for the instances that asked: free once this instance would have
  // stopped counting them as its own.
  nostr::Status handOver(const std::vector<std::string>& feedKeys);
  // Leases still ours at `now`, among `wanted`.
  std::unordered_set<std::string> heldLocked(const std::unordered_set<std::string>& wanted,
                                             TimePoint now) const REQUIRES(mu_);

  PgPool& pool_;
  const std::chrono::milliseconds period_;
  const std::string owner_;
  const std::function<void(std::string_view)> log_;
  mutable nostr::Mutex mu_;
  std::unordered_map<std::string, TimePoint> held_ GUARDED_BY(mu_);  // ours until then
};

// A name for this instance's lease rows: the host name, the process id and random digits.
std::string leaseOwnerName();

}  // namespace bridge
