#include "bridge/postgres/postgres_leases.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>

#include "bridge/postgres/lease_share.h"
#include "nostr/bounded_count.h"

namespace bridge {

namespace {

// Parameters, unless said otherwise: $1 the feed keys, comma-separated; $2 the owner; $3 the
// expiry in milliseconds.
//
// This instance's heartbeat, and the census its share follows from: the live instances and the
// feeds in play (leased now, or wanted here).
const PgStatement kCensus{
    "lease_census",
    "WITH beat AS (INSERT INTO live_instances (owner, expires) VALUES ($2, clock_timestamp() + "
    "$3::bigint * interval '1 millisecond') "
    "ON CONFLICT (owner) DO UPDATE SET expires = excluded.expires), "
    "gone AS (DELETE FROM live_instances WHERE expires < clock_timestamp() - interval '1 hour') "
    "SELECT ((SELECT count(*) FROM live_instances "
    "WHERE expires > clock_timestamp() AND owner <> $2) + 1)::text, "
    "(SELECT count(*) FROM (SELECT feed FROM feed_leases WHERE expires > clock_timestamp() "
    "UNION SELECT unnest(string_to_array($1, ','))) AS f)::text"};
// Ours among $1, each with whether a live instance asked for it.
const PgStatement kOwn{"lease_own",
                       "SELECT feed, CASE WHEN EXISTS (SELECT 1 FROM live_instances AS i "
                       "WHERE i.owner = l.asked_by AND i.expires > clock_timestamp()) "
                       "THEN 'y' ELSE '' END FROM feed_leases AS l "
                       "WHERE feed = ANY (string_to_array($1, ',')) AND owner = $2"};
// Ours given up for the instances that asked: no longer renewed, the row runs out $3
// milliseconds from now, when this instance would have stopped counting it as its own (never
// later than it would have anyway), and then the one that asked takes it.
const PgStatement kHandOver{"lease_hand_over",
                            "UPDATE feed_leases SET owner = '', expires = least(expires, "
                            "clock_timestamp() + $3::bigint * interval '1 millisecond') "
                            "WHERE feed = ANY (string_to_array($1, ',')) AND owner = $2"};
// Ours renewed.
const PgStatement kRenew{"lease_renew_own",
                         "UPDATE feed_leases SET expires = clock_timestamp() + $3::bigint * "
                         "interval '1 millisecond' "
                         "WHERE feed = ANY (string_to_array($1, ',')) AND owner = $2 "
                         "RETURNING feed"};
// Wanted feeds without a row get one that no instance holds, free since now.
const PgStatement kPlace{"lease_place",
                         "INSERT INTO feed_leases (feed, owner, expires) "
                         "SELECT k, '', clock_timestamp() FROM unnest(string_to_array($1, ',')) "
                         "AS k ON CONFLICT (feed) DO NOTHING"};
// Free rows taken, unless a live instance asked for them: $4 of them, and any free for longer
// than $5 milliseconds (no instance with room wanted it). Only the rows taken are locked, and
// rows another instance is taking right now are skipped for the next ones, so instances taking
// at once share the free rows out rather than wait or leave them.
const std::string kFreeRow =
    "l.feed = ANY (string_to_array($1, ',')) AND l.owner <> $2 "
    "AND l.expires < clock_timestamp() AND (l.asked_by IS NULL OR l.asked_by = $2 OR NOT EXISTS "
    "(SELECT 1 FROM live_instances AS i WHERE i.owner = l.asked_by "
    "AND i.expires > clock_timestamp()))";
const PgStatement kTake{
    "lease_take_free",
    "WITH soon AS (SELECT l.feed FROM feed_leases AS l WHERE " + kFreeRow +
        " AND l.expires >= clock_timestamp() - $5::bigint * interval '1 millisecond' "
        "ORDER BY l.feed LIMIT $4::bigint FOR UPDATE OF l SKIP LOCKED), "
        "long_free AS (SELECT l.feed FROM feed_leases AS l WHERE " +
        kFreeRow +
        " AND l.expires < clock_timestamp() - $5::bigint * interval '1 millisecond' "
        "FOR UPDATE OF l SKIP LOCKED) "
        "UPDATE feed_leases AS l SET owner = $2, asked_by = NULL, "
        "expires = clock_timestamp() + $3::bigint * interval '1 millisecond' "
        "WHERE l.feed IN (SELECT feed FROM soon UNION ALL SELECT feed FROM long_free) "
        "RETURNING l.feed"};
// Our earlier asks withdrawn, and up to $3 wanted feeds asked for: first those given up for us
// and not yet free, then ones held by instances above their share $4 (asks of instances no
// longer live are taken over).
const PgStatement kAsk{
    "lease_ask",
    "WITH held AS (SELECT owner, count(*) AS n FROM feed_leases "
    "WHERE expires > clock_timestamp() AND owner <> '' GROUP BY owner), "
    "chosen AS (SELECT l.feed FROM feed_leases AS l LEFT JOIN held AS h ON h.owner = l.owner "
    "WHERE l.feed = ANY (string_to_array($1, ',')) AND l.owner <> $2 "
    "AND ((l.owner = '' AND l.asked_by = $2) OR (h.n > $4::bigint "
    "AND l.expires > clock_timestamp() AND (l.asked_by IS NULL OR l.asked_by = $2 OR NOT EXISTS "
    "(SELECT 1 FROM live_instances AS i WHERE i.owner = l.asked_by "
    "AND i.expires > clock_timestamp())))) "
    "ORDER BY l.owner = '' DESC, l.feed LIMIT $3::bigint FOR UPDATE OF l SKIP LOCKED) "
    "UPDATE feed_leases AS l SET asked_by = CASE WHEN l.feed IN (SELECT feed FROM chosen) "
    "THEN $2 END WHERE l.asked_by = $2 OR l.feed IN (SELECT feed FROM chosen)"};
// Parameters: $1 the feed keys, comma-separated; $2 the owner.
const PgStatement kRelease{"lease_release",
                           "DELETE FROM feed_leases "
                           "WHERE feed = ANY (string_to_array($1, ',')) AND owner = $2"};
// This instance stops: its leases and its heartbeat go, so that the others' shares grow at
// their next refresh and they take its feeds.
const PgStatement kLeave{"lease_leave",
                         "WITH beat AS (DELETE FROM live_instances WHERE owner = $1) "
                         "DELETE FROM feed_leases WHERE owner = $1"};
const PgStatement kRetire{"lease_retire", "DELETE FROM live_instances WHERE owner = $1"};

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

std::optional<size_t> countOf(std::string_view text) {
  const std::optional<int64_t> count =
      nostr::readBoundedCount(text, std::numeric_limits<int64_t>::max());
  if (!count) return std::nullopt;
  return static_cast<size_t>(*count);
}

void addRows(const PgResult& result, std::unordered_set<std::string>& into) {
  for (int row = 0; row < PQntuples(result.get()); ++row) into.insert(std::string(pgCell(result.get(), row, 0)));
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
    {
      nostr::MutexLock lock(mu_);
      held_.clear();
    }
    // Wanting nothing, this instance takes no share: it leaves the census.
    if (auto retired = pool_.Run(kRetire, {owner_}); !retired) {
      log_("failed to renew feed leases: " + retired.error().message());
    }
    return {};
  }
  auto owned = balance(keys, wanted);
  nostr::MutexLock lock(mu_);
  if (!owned) {
    // Out of reach: what is ours stays ours until its time runs out.
    log_("failed to renew feed leases: " + owned.error().message());
    return heldLocked(wanted, began);
  }
  held_.clear();
  const TimePoint until = began + period_ * 2 / 3;
  for (const std::string& key : *owned) held_.emplace(key, until);
  return std::move(*owned);
}

nostr::Result<std::unordered_set<std::string>> PgFeedLeases::balance(
    const std::string& keys, const std::unordered_set<std::string>& wanted) {
  const std::string expiry = pgInt8Param(static_cast<uint64_t>((period_ * 3 / 4).count()));
  auto census = pool_.Run(kCensus, {keys, owner_, expiry});
  if (!census) return std::unexpected(census.error());
  const std::optional<size_t> instances = countOf(pgCell(census->get(), 0, 0));
  const std::optional<size_t> feeds = countOf(pgCell(census->get(), 0, 1));
  if (!instances || !feeds) return nostr::Fail("lease census: not a count");

  auto own = pool_.Run(kOwn, {keys, owner_});
  if (!own) return std::unexpected(own.error());
  std::vector<std::string> asked;
  for (int row = 0; row < PQntuples(own->get()); ++row) {
    if (PQgetlength(own->get(), row, 1) > 0) asked.push_back(std::string(pgCell(own->get(), row, 0)));
  }
  const LeasePlan before =
      planLeases(*feeds, *instances, static_cast<size_t>(PQntuples(own->get())));
  if (before.handOver > 0 && !asked.empty()) {
    asked.resize(std::min(asked.size(), before.handOver));
    if (auto handed = handOver(asked); !handed) return std::unexpected(handed.error());
  }
  auto renewed = pool_.Run(kRenew, {keys, owner_, expiry});
  if (!renewed) return std::unexpected(renewed.error());
  std::unordered_set<std::string> owned;
  addRows(*renewed, owned);

  std::vector<std::string> notOurs;
  for (const std::string& key : wanted) {
    if (!owned.contains(key)) notOurs.push_back(key);
  }
  const std::string others = joinKeys(notOurs);
  if (!others.empty()) {
    if (auto placed = pool_.Run(kPlace, {others}); !placed) return std::unexpected(placed.error());
    const LeasePlan plan = planLeases(*feeds, *instances, owned.size());
    const std::string room = pgInt8Param(plan.room);
    const std::string grace = pgInt8Param(static_cast<uint64_t>((period_ / 2).count()));
    auto taken = pool_.Run(kTake, {others, owner_, expiry, room, grace});
    if (!taken) return std::unexpected(taken.error());
    addRows(*taken, owned);
  }
  const LeasePlan plan = planLeases(*feeds, *instances, owned.size());
  // Always run, so that asks no longer needed are withdrawn.
  auto askedFor = pool_.Run(kAsk, {others, owner_, pgInt8Param(plan.ask), pgInt8Param(plan.share)});
  if (!askedFor) return std::unexpected(askedFor.error());
  return owned;
}

nostr::Status PgFeedLeases::handOver(const std::vector<std::string>& feedKeys) {
  TimePoint claimed = std::chrono::steady_clock::now();
  {
    // No longer ours before the row says so.
    nostr::MutexLock lock(mu_);
    for (const std::string& key : feedKeys) {
      if (auto it = held_.find(key); it != held_.end()) {
        claimed = std::max(claimed, it->second);
        held_.erase(it);
      }
    }
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(claimed - std::chrono::steady_clock::now());
  const std::string until = pgInt8Param(static_cast<uint64_t>(std::max<int64_t>(0, left.count())));
  auto handed = pool_.Run(kHandOver, {joinKeys(feedKeys), owner_, until});
  if (!handed) return std::unexpected(handed.error());
  return {};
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

void PgFeedLeases::Leave() {
  {
    nostr::MutexLock lock(mu_);
    held_.clear();
  }
  // Not done, the leases run out on their own.
  if (auto left = pool_.Run(kLeave, {owner_}); !left) {
    log_("failed to hand over feed leases: " + left.error().message());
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
