#include "bridge/state/first_seen_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/support/memory_store.h"

namespace bridge {
namespace {

using nostr::Timestamp;

constexpr char kFeed[] = "https://blog.example/feed.xml";
const Timestamp kFirst = Timestamp::FromUnix(1000);
const Timestamp kLater = Timestamp::FromUnix(5000);

// Members are destroyed in reverse order, so the first-seen store goes before the registry whose
// storage it was opened on. Keep the registry declared first.
struct Opened {
  std::unique_ptr<FeedRegistry> registry;
  std::unique_ptr<FirstSeenStore> store;
};

Opened open(const bridge_test::TempDir& dir) {
  auto registry = FeedRegistry::Open((dir.path() / "db").string());
  EXPECT_TRUE(registry);
  auto store = FirstSeenStore::Open((*registry)->store());
  EXPECT_TRUE(store);
  return {std::move(*registry), std::move(*store)};
}

TEST(FirstSeenStore, TimesStayAcrossCallsAndReopeningAndAreKeptPerFeed) {
  bridge_test::TempDir dir;
  {
    Opened db = open(dir);
    EXPECT_EQ(db.store->FeedTime(kFeed, kFirst), kFirst);
    EXPECT_EQ(db.store->ItemTimes(kFeed, {"a", "b"}, kFirst), (std::vector{kFirst, kFirst}));
    // "b" keeps 1000 from the call before, while "c" is new and gets 5000.
    EXPECT_EQ(db.store->ItemTimes(kFeed, {"b", "c"}, kLater), (std::vector{kFirst, kLater}));
    // The same identity in another feed is another item.
    EXPECT_EQ(db.store->ItemTimes("https://other.example/", {"a"}, kLater), (std::vector{kLater}));
  }
  Opened db = open(dir);
  EXPECT_EQ(db.store->FeedTime(kFeed, kLater), kFirst);
  // Answers follow the order of the identities asked for: "c" gives 5000, then "a" gives 1000, and
  // 9000 is not used.
  EXPECT_EQ(db.store->ItemTimes(kFeed, {"c", "a"}, Timestamp::FromUnix(9000)),
            (std::vector{kLater, kFirst}));
  // The registry's own records are untouched by the named database beside them.
  std::vector<std::string> keys;
  ASSERT_TRUE(db.registry->Set("k", "{}"));
  ASSERT_TRUE(db.registry->Walk([&](std::string_view key, std::string_view value) {
    if (value == "{}") keys.emplace_back(key);
  }));
  EXPECT_EQ(keys, std::vector<std::string>{"k"});
}

TEST(FirstSeenStore, AFeedThatInventsIdentitiesKeepsOnlyItsNewest) {
  bridge_test::MemoryStore memory;
  auto opened = FirstSeenStore::Open(memory);
  ASSERT_TRUE(opened);
  Opened db{nullptr, std::move(*opened)};
  const std::size_t kBound = FirstSeenStore::kKeptPerFeed;
  auto batch = [](int from, int count) {
    std::vector<std::string> ids;
    for (int i = from; i < from + count; ++i) ids.push_back("guid-" + std::to_string(i));
    return ids;
  };
  // Ten downloads of 150 new identities each, one second apart.
  for (int round = 0; round < 10; ++round) {
    (void)db.store->ItemTimes(kFeed, batch(round * 150, 150), Timestamp::FromUnix(100 + round));
  }
  const int total = 10 * 150;
  const int oldestKept = total - static_cast<int>(kBound);
  // Kept: the newest kBound keep their times; the older ones count as new again.
  const Timestamp again = Timestamp::FromUnix(999);
  EXPECT_EQ(db.store->ItemTimes(kFeed, batch(total - 1, 1), again)[0], Timestamp::FromUnix(109));
  EXPECT_EQ(db.store->ItemTimes(kFeed, batch(oldestKept + 150, 1), again)[0],
            Timestamp::FromUnix(100 + (oldestKept + 150) / 150));
  EXPECT_EQ(db.store->ItemTimes(kFeed, batch(0, 1), again)[0], again);
}

}  // namespace
}  // namespace bridge
