#pragma once
// Which feeds this instance polls. A lone instance (the LMDB registry) owns every feed its
// subscriptions name (SoleOwner); instances sharing a PostgreSQL registry hold a lease per feed
// (postgres_leases.h), so that each feed is polled by one of them at a time. The feed scheduler
// asks at each of its reconciles and drops the feeds it does not own.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace bridge {

class FeedLeases {
 public:
  virtual ~FeedLeases() = default;
  // Takes or renews the leases of `wanted` (the feeds that open subscriptions here name) and
  // returns those of them this instance owns now.
  virtual std::unordered_set<std::string> Refresh(
      const std::unordered_set<std::string>& wanted) = 0;
  // Gives up the leases of `feedKeys` (no subscription here names them any more).
  virtual void Release(const std::vector<std::string>& feedKeys) = 0;
  // This instance stops keeping feeds fresh: every lease it holds goes to the others at once,
  // rather than when it would have run out.
  virtual void Leave() {}
  // Whether the lease of `feedKey` is still ours: asked before a poll and before new items go
  // out, since a lease can lapse between two refreshes.
  virtual bool Owns(const std::string& feedKey) const = 0;
  // How often Refresh must run for leases to stay ours and for lapsed ones to be taken over;
  // nullopt when ownership never changes.
  virtual std::optional<std::chrono::milliseconds> RenewEvery() const = 0;
  // True when other instances share the feeds. One may take a feed over, so its record (the
  // items sent) must be stored as soon as items went out, not with the next batch; and a
  // WebSub push may reach one that does not hold the lease, so polling may not rest on pushes.
  virtual bool HandsOver() const = 0;
};

// The lone instance: owns whatever it wants, for ever.
class SoleOwner final : public FeedLeases {
 public:
  std::unordered_set<std::string> Refresh(const std::unordered_set<std::string>& wanted) override {
    return wanted;
  }
  void Release(const std::vector<std::string>&) override {}
  bool Owns(const std::string&) const override { return true; }
  std::optional<std::chrono::milliseconds> RenewEvery() const override { return std::nullopt; }
  bool HandsOver() const override { return false; }
};

}  // namespace bridge
