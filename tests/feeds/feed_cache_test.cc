/*
 * Checks the cache that keeps feeds by URL for a limited time and up to a limited number. Time
 * comes from a fake clock that moves only when a test advances it, so the edge of the lifetime can
 * be hit to the second: an entry is found at 1140 seconds and gone at 1141. Most checks compare
 * shared pointers, which shows that the stored feed itself comes back. The last test runs several
 * threads on one cache.
 */
#include "feeds/feed_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace feeds {
namespace {

using std::chrono::seconds;

using tavrin_test::FakeClock;

// Each call allocates a new feed, so two feeds with equal titles still differ by pointer.
std::shared_ptr<const Feed> feedTitled(std::string title) {
  Feed feed;
  feed.Title = std::move(title);
  return std::make_shared<const Feed>(std::move(feed));
}

// Looking an entry up does not extend its life: lookups at 600 and 1100 seconds both succeed, yet
// at 1141 the entry is gone.
TEST(FeedCacheTest, EntryLivesForItsLifetimeFromTheLastStore) {
  struct Case {
    const char* name;
    std::vector<seconds> lookupsAt;  // offsets from the store, looked up in order
    seconds finalAt;
    bool found;
  };
  const Case cases[] = {
      {"at once", {}, seconds(0), true},
      {"at the last second", {}, seconds(1140), true},
      {"just after", {}, seconds(1141), false},
      {"looked up in between", {seconds(600), seconds(1100)}, seconds(1141), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FeedCache cache(clock);
    auto feed = feedTitled("a");
    cache.Store("http://a/", feed);
    seconds elapsed(0);
    for (seconds at : c.lookupsAt) {
      // The offsets count from the store while the clock moves by steps, so only the difference is
      // added: for 600 and then 1100 the steps are 600 and 500.
      clock.Advance(at - elapsed);
      elapsed = at;
      EXPECT_EQ(cache.Lookup("http://a/"), feed);
    }
    clock.Advance(c.finalAt - elapsed);
    EXPECT_EQ(cache.Lookup("http://a/") != nullptr, c.found);
  }
}

TEST(FeedCacheTest, StoreRestartsTheLifetimeAndReplacesTheValue) {
  FakeClock clock;
  FeedCache cache(clock);
  cache.Store("u", feedTitled("old"));
  clock.Advance(seconds(1000));
  auto fresh = feedTitled("new");
  cache.Store("u", fresh);
  // Now 2000 seconds after the first store but 1000 after the second, so only a restarted lifetime
  // lets the lookup succeed. Another 141 seconds make 1141, and the entry is gone.
  clock.Advance(seconds(1000));
  EXPECT_EQ(cache.Lookup("u"), fresh);
  clock.Advance(seconds(141));
  EXPECT_EQ(cache.Lookup("u"), nullptr);
}

// A trailing slash, letter case in scheme or path, or a bare question mark each make another key;
// nothing is normalized.
TEST(FeedCacheTest, KeysAreTheExactText) {
  FakeClock clock;
  FeedCache cache(clock);
  auto plain = feedTitled("plain");
  cache.Store("http://example.com/feed", plain);
  const char* others[] = {"http://example.com/feed/", "HTTP://example.com/feed",
                          "http://example.com/feed?", "http://example.com/Feed", ""};
  for (const char* other : others) {
    SCOPED_TRACE(other);
    EXPECT_EQ(cache.Lookup(other), nullptr);
  }
  EXPECT_EQ(cache.Lookup("http://example.com/feed"), plain);
}

// Both a lookup and a repeated store count as use. After using 0, 1 and 2, entry 3 is the one
// unused for longest, so the new key pushes it out.
TEST(FeedCacheTest, NewKeyPastCapacityEvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::vector<int> usedAfterFill;  // looked up (or stored again) in this order
    bool storeAgain;
    int evicted;
  };
  const Case cases[] = {
      {"oldest store", {}, false, 0},
      {"oldest looked up", {0}, false, 1},
      {"several looked up", {0, 1, 2}, false, 3},
      {"oldest stored again", {0, 1}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FeedCache cache(clock);
    // Fills the cache to its default capacity. One second per store makes 512 seconds in all, less
    // than the lifetime, so a missing entry can only have been evicted.
    for (int i = 0; i < 512; ++i) {
      cache.Store("u" + std::to_string(i), feedTitled(std::to_string(i)));
      clock.Advance(seconds(1));
    }
    for (int i : c.usedAfterFill) {
      const std::string key = "u" + std::to_string(i);
      if (c.storeAgain) {
        cache.Store(key, feedTitled("again"));
      } else {
        ASSERT_NE(cache.Lookup(key), nullptr);
      }
    }
    cache.Store("u512", feedTitled("512"));
    EXPECT_EQ(cache.size(), 512u);
    for (int i = 0; i <= 512; ++i) {
      // Exactly one of the 513 keys must be missing. These lookups change the order of use, but
      // nothing is stored afterwards, so the result is not disturbed.
      EXPECT_EQ(cache.Lookup("u" + std::to_string(i)) == nullptr, i == c.evicted) << i;
    }
  }
}

TEST(FeedCacheTest, ExpiredEntriesAreRemovedWithoutBeingLookedUp) {
  FakeClock clock;
  FeedCache cache(clock, 3);
  cache.Store("old", feedTitled("old"));
  clock.Advance(seconds(600));
  cache.Store("mid", feedTitled("mid"));
  clock.Advance(seconds(600));
  // "old" has expired: it must not take a slot from live entries.
  cache.Store("a", feedTitled("a"));
  cache.Store("b", feedTitled("b"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_NE(cache.Lookup("mid"), nullptr);
  EXPECT_NE(cache.Lookup("a"), nullptr);
  EXPECT_NE(cache.Lookup("b"), nullptr);
  // The newest entries are now 1141 seconds old. size() must give 0 with no lookup or store in
  // between.
  clock.Advance(seconds(1141));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(FeedCacheTest, ManyThreadsStoreAndLookUp) {
  FakeClock clock;
  FeedCache cache(clock, 64);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The threads start at different offsets in the same 100 keys, so they meet on keys, and
        // 100 keys in 64 slots force evictions. A lookup may find nothing; only a feed whose title
        // is not its key is counted as wrong.
        const std::string key = std::to_string((t * 7 + i) % 100);
        if (i % 3 == 0) {
          cache.Store(key, feedTitled(key));
          // Each thread stores 667 times, so the eight move the clock by little more than five
          // seconds and no entry expires during the run.
          clock.Advance(std::chrono::milliseconds(1));
        } else if (auto feed = cache.Lookup(key); feed && feed->Title != key) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace feeds
