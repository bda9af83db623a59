#include "bridge/state/lookup_cache.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace bridge {
namespace {

using tavrin_test::FakeClock;

using Cached = std::optional<std::optional<std::string>>;
const Cached kAbsent{std::in_place, std::nullopt};  // cached as "no such record"

TEST(LookupCache, FoundRecordsStayAbsentKeysOnlyForTheirLifetime) {
  FakeClock clock;
  LookupCache cache(clock, 1000, std::chrono::seconds(5));
  cache.Store("found", "entity", cache.Take());
  cache.Store("absent", std::nullopt, cache.Take());
  EXPECT_EQ(cache.Find("found"), Cached("entity"));
  EXPECT_EQ(cache.Find("absent"), kAbsent);
  EXPECT_EQ(cache.Find("never asked"), Cached());

  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(cache.Find("absent"), kAbsent);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.Find("absent"), Cached());  // asked again after its lifetime
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(cache.Find("found"), Cached("entity"));
}

TEST(LookupCache, InvalidationForgetsAndBeatsALookupInFlight) {
  FakeClock clock;
  LookupCache cache(clock, 1000, std::chrono::seconds(5));
  cache.Store("k", "old", cache.Take());
  // A lookup began, then the key was registered elsewhere: its (older) answer is not kept.
  const LookupCache::Ticket inFlight = cache.Take();
  cache.Invalidate("k");
  EXPECT_EQ(cache.Find("k"), Cached());
  cache.Store("k", std::nullopt, inFlight);
  EXPECT_EQ(cache.Find("k"), Cached());
  cache.Store("k", "new", cache.Take());
  EXPECT_EQ(cache.Find("k"), Cached("new"));

  const LookupCache::Ticket beforeClear = cache.Take();
  cache.Clear();
  EXPECT_EQ(cache.Find("k"), Cached());
  cache.Store("k", "stale", beforeClear);
  EXPECT_EQ(cache.Find("k"), Cached());
}

TEST(LookupCache, StaysWithinItsCapacity) {
  FakeClock clock;
  LookupCache cache(clock, 64, std::chrono::seconds(5));
  for (int i = 0; i < 10'000; ++i) cache.Store(std::to_string(i), "v", cache.Take());
  int kept = 0;
  for (int i = 0; i < 10'000; ++i) kept += cache.Find(std::to_string(i)).has_value();
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 64);
}

}  // namespace
}  // namespace bridge
