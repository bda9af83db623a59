#include "bridge/postgres/postgres_leases.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

namespace bridge {

namespace {

// Parameters: $1 the feed keys, comma-separated; $2 the owner; $3 the expiry in milliseconds.
// A feed without a row is ours at once.
const PgStatement kTakeNew{
    "lease_take_new",
    "INSERT INTO feed_leases (feed, owner, expires) "
    "SELECT k, $2, clock_timestamp() + $3::bigint * interval '1 millisecond' "
    "FROM unnest(string_to_array($1, ',')) AS k "
    "ON CONFLICT (feed) DO NOTHING RETURNING feed"};
// Ours renewed, lapsed ones taken; rows another instance is renewing right now are skipped.
const PgStatement kRenew{"lease_renew",
                         "WITH free AS (SELECT feed FROM feed_leases "
                         "WHERE feed = ANY (string_to_array($1, ',')) "
                         "AND (owner = $2 OR expires < clock_timestamp()) "
                         "FOR UPDATE SKIP LOCKED) "
                         "UPDATE feed_leases AS l SET owner = $2, "
                         "expires = clock_timestamp() + $3::bigint * interval '1 millisecond' "
                         "FROM free WHERE l.feed = free.feed RETURNING l.feed"};
// Parameters: $1 the feed keys, comma-separated; $2 the owner.
const PgStatement kRelease{"lease_release",
                           "DELETE FROM feed_leases "
                           "WHERE feed = ANY (string_to_array($1, ',')) AND owner = $2"};

// Only feed keys (64 lowercase hex digits) are leased, so a key never holds the separator.
bool isFeedKey(std::string_view key) {
  return key.size() == 64 && std::ranges::all_of(key, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

template <typename Keys>
std::string joinKeys(const Keys& keys) {
  std::string joined;
  for (const std::string& key : keys) {
    if (!isFeedKey(key)) continue;
    if (!joined.empty()) joined += ',';
    joined += key;
  }
  return joined;
}

void addRows(const PgResult& result, std::unordered_set<std::string>& into) {
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    into.emplace(PQgetvalue(result.get(), row, 0),
                 static_cast<size_t>(PQgetlength(result.get(), row, 0)));
  }
}

}  // namespace

PgFeedLeases::PgFeedLeases(PgPool& pool, std::chrono::milliseconds period, std::string owner,
                           std::function<void(std::string_view)> log)
    : pool_(pool), period_(period), owner_(std::move(owner)), log_(std::move(log)) {}

std::unordered_set<std::string> PgFeedLeases::Refresh(
    const std::unordered_set<std::string>& wanted) {
  const TimePoint began = std::chrono::steady_clock::now();
  const std::string keys = joinKeys(wanted);
  if (keys.empty()) {
    nostr::MutexLock lock(mu_);
    held_.clear();
    return {};
  }
  const std::string expiry = pgInt8Param(static_cast<uint64_t>((period_ * 3 / 4).count()));
  std::unordered_set<std::string> owned;
  nostr::Status ran;
  for (const PgStatement* statement : {&kTakeNew, &kRenew}) {
    auto result = pool_.Run(*statement, {keys, owner_, expiry});
    if (!result) {
      ran = std::unexpected(result.error());
      break;
    }
    addRows(*result, owned);
  }
  nostr::MutexLock lock(mu_);
  if (!ran) {
    // Out of reach: what is ours stays ours until its time runs out.
    log_("failed to renew feed leases: " + ran.error().message());
    return heldLocked(wanted, began);
  }
  held_.clear();
  const TimePoint until = began + period_ * 2 / 3;
  for (const std::string& key : owned) held_.emplace(key, until);
  return owned;
}

std::unordered_set<std::string> PgFeedLeases::heldLocked(
    const std::unordered_set<std::string>& wanted, TimePoint now) const {
  std::unordered_set<std::string> held;
  for (const auto& [key, until] : held_) {
    if (until > now && wanted.contains(key)) held.insert(key);
  }
  return held;
}

void PgFeedLeases::Release(const std::vector<std::string>& feedKeys) {
  {
    nostr::MutexLock lock(mu_);
    for (const std::string& key : feedKeys) held_.erase(key);
  }
  const std::string keys = joinKeys(feedKeys);
  if (keys.empty()) return;
  // Not released, the lease runs out on its own.
  if (auto released = pool_.Run(kRelease, {keys, owner_}); !released) {
    log_("failed to release feed leases: " + released.error().message());
  }
}

bool PgFeedLeases::Owns(const std::string& feedKey) const {
  nostr::MutexLock lock(mu_);
  auto it = held_.find(feedKey);
  return it != held_.end() && it->second > std::chrono::steady_clock::now();
}

std::string leaseOwnerName() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::random_device random;
  const auto salt = (static_cast<uint64_t>(random()) << 32) | random();
  return std::string(host.data()) + ":" + std::to_string(getpid()) + ":" + std::to_string(salt);
}

}  // namespace bridge
