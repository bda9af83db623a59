#include "bridge/state/moderation_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/live/moderated_updates.h"
#include "bridge/state/feed_registry.h"
#include "tests/bridge/bridge_fakes.h"

namespace bridge {
namespace {

const std::string kFeedA(64, 'a');
const std::string kFeedB(64, 'b');
const std::string kFeedC(64, 'c');

TEST(ModerationStore, EntriesAreNormalisedOrRefused) {
  struct Case {
    ModerationList list;
    std::string given;
    std::string normal;  // "": refused
  };
  const Case cases[] = {
      {ModerationList::kPubkeys, std::string(64, 'A'), std::string(64, 'a')},
      {ModerationList::kPubkeys, "abc", ""},
      {ModerationList::kEvents, std::string(64, 'f'), std::string(64, 'f')},
      {ModerationList::kEvents, std::string(63, 'f'), ""},
      {ModerationList::kAddresses, "203.0.113.9", "203.0.113.9"},
      {ModerationList::kAddresses, "203.0.113.9/24", "203.0.113.0/24"},
      {ModerationList::kAddresses, "2001:DB8::1/32", "2001:db8::/32"},
      {ModerationList::kAddresses, "203.0.113.9/33", ""},
      {ModerationList::kAddresses, "example.com", ""},
      {ModerationList::kHosts, "Spam.Example", "spam.example"},
      {ModerationList::kHosts, "bad host/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto normal = normalEntry(c.list, c.given);
    if (c.normal.empty()) {
      EXPECT_FALSE(normal);
    } else {
      ASSERT_TRUE(normal) << normal.error().message();
      EXPECT_EQ(*normal, c.normal);
    }
  }
}

TEST(ModerationStore, ChecksMatchRangesMappedAddressesAndSubdomains) {
  bridge_test::TempDir dir;
  auto registry = FeedRegistry::Open((dir.path() / "db").string());
  ASSERT_TRUE(registry);
  auto store = ModerationStore::Open((*registry)->store());
  ASSERT_TRUE(store);
  ModerationStore& moderation = **store;
  ASSERT_TRUE(moderation.Add(ModerationList::kAddresses, "198.51.100.0/24", ""));
  ASSERT_TRUE(moderation.Add(ModerationList::kAddresses, "2001:db8::/32", ""));
  ASSERT_TRUE(moderation.Add(ModerationList::kHosts, "spam.example", ""));
  EXPECT_TRUE(moderation.IsBlockedAddress("198.51.100.77"));
  EXPECT_TRUE(moderation.IsBlockedAddress("::ffff:198.51.100.77"));
  EXPECT_TRUE(moderation.IsBlockedAddress("2001:db8:1::5"));
  EXPECT_FALSE(moderation.IsBlockedAddress("198.51.101.1"));
  EXPECT_FALSE(moderation.IsBlockedAddress("127.0.0.1"));
  EXPECT_FALSE(moderation.IsBlockedAddress("not an address"));
  EXPECT_TRUE(moderation.IsBlockedUrl("https://spam.example/feed"));
  EXPECT_TRUE(moderation.IsBlockedUrl("http://Feeds.SPAM.example:8080/rss"));
  EXPECT_FALSE(moderation.IsBlockedUrl("https://notspam.example/feed"));
  EXPECT_FALSE(moderation.IsBlockedUrl("https://example/feed"));
  ASSERT_TRUE(moderation.Remove(ModerationList::kAddresses, "198.51.100.0/24"));
  EXPECT_FALSE(moderation.IsBlockedAddress("198.51.100.77"));
  EXPECT_TRUE(moderation.IsBlockedAddress("2001:db8:1::5"));
}

TEST(ModerationStore, ABannedFeedIsHiddenFromTheRegistryUntilUnbannedAndBansPersist) {
  bridge_test::TempDir dir;
  const std::string path = (dir.path() / "db").string();
  {
    auto registry = FeedRegistry::Open(path);
    ASSERT_TRUE(registry);
    auto store = ModerationStore::Open((*registry)->store());
    ASSERT_TRUE(store);
    (*registry)->Hide(store->get());
    for (const std::string& key : {kFeedA, kFeedB, kFeedC})
      ASSERT_TRUE((*registry)->Set(key, "{}"));
    ASSERT_TRUE((*store)->Add(ModerationList::kPubkeys, kFeedA, "spam"));
    ASSERT_TRUE((*store)->Add(ModerationList::kPubkeys, kFeedB, ""));
    ASSERT_TRUE((*store)->Add(ModerationList::kEvents, std::string(64, 'e'), "one note"));
    EXPECT_FALSE((*registry)->Get(kFeedA));
    // A page of one after the hidden records still finds the next visible one.
    std::vector<std::string> walked;
    ASSERT_TRUE((*registry)->WalkFrom(
        "", 1, [&](std::string_view key, std::string_view) { walked.emplace_back(key); }));
    EXPECT_EQ(walked, std::vector{kFeedC});
    ASSERT_TRUE((*store)->Remove(ModerationList::kPubkeys, kFeedB));
  }
  auto registry = FeedRegistry::Open(path);
  ASSERT_TRUE(registry);
  auto store = ModerationStore::Open((*registry)->store());
  ASSERT_TRUE(store);
  (*registry)->Hide(store->get());
  EXPECT_EQ((*store)->Entries(ModerationList::kPubkeys),
            (std::map<std::string, std::string>{{kFeedA, "spam"}}));
  EXPECT_TRUE((*store)->IsBannedEvent(std::string(64, 'e')));
  EXPECT_FALSE((*registry)->Get(kFeedA));
  EXPECT_TRUE((*registry)->Get(kFeedB));
  // The record was kept: unbanning restores it.
  ASSERT_TRUE((*store)->Remove(ModerationList::kPubkeys, kFeedA));
  EXPECT_TRUE((*registry)->Get(kFeedA));
}

TEST(ModerationStore, ReloadTakesInAnotherWritersChanges) {
  bridge_test::TempDir dir;
  auto registry = FeedRegistry::Open((dir.path() / "db").string());
  ASSERT_TRUE(registry);
  auto mine = ModerationStore::Open((*registry)->store());
  auto theirs = ModerationStore::Open((*registry)->store());
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE((*theirs)->Add(ModerationList::kHosts, "spam.example", ""));
  EXPECT_FALSE((*mine)->IsBlockedHost("spam.example"));
  ASSERT_TRUE((*mine)->Reload());
  EXPECT_TRUE((*mine)->IsBlockedHost("spam.example"));
}

// Each change of the blocked addresses is told, whether made here or read from another writer,
// and nothing else is: the program then closes the connections a new block refuses.
TEST(ModerationStore, ChangesOfTheBlockedAddressesAreToldOnceEach) {
  bridge_test::TempDir dir;
  auto registry = FeedRegistry::Open((dir.path() / "db").string());
  ASSERT_TRUE(registry);
  auto mine = ModerationStore::Open((*registry)->store());
  auto theirs = ModerationStore::Open((*registry)->store());
  ASSERT_TRUE(mine && theirs);
  int told = 0;
  (*mine)->WhenAddressesChange([&told, &mine] {
    ++told;
    // Told outside the store's lock: the callback may ask the store.
    (void)(*mine)->IsBlockedAddress("127.0.0.2");
  });
  ASSERT_TRUE((*mine)->Add(ModerationList::kAddresses, "127.0.0.2", ""));
  EXPECT_EQ(told, 1);
  ASSERT_TRUE((*mine)->Add(ModerationList::kHosts, "spam.example", ""));
  ASSERT_TRUE((*mine)->Reload());
  EXPECT_EQ(told, 1);
  ASSERT_TRUE((*theirs)->Add(ModerationList::kAddresses, "127.0.0.4/30", ""));
  ASSERT_TRUE((*mine)->Reload());
  EXPECT_EQ(told, 2);
  EXPECT_TRUE((*mine)->IsBlockedAddress("127.0.0.5"));
  ASSERT_TRUE((*mine)->Reload());
  EXPECT_EQ(told, 2);
  ASSERT_TRUE((*mine)->Remove(ModerationList::kAddresses, "127.0.0.2"));
  EXPECT_EQ(told, 3);
}

// Pushes of new notes leave a banned event out, and count it as sent so that it is not tried
// again; the others go on.
TEST(ModeratedUpdates, BannedEventsAreLeftOutOfPushesAsSent) {
  struct Recording final : UpdatePublisher {
    bool Publish(nostr::Event event) override {
      ids->push_back(event.id);
      return true;
    }
    std::vector<std::string>* ids;
  };
  bridge_test::TempDir dir;
  auto registry = FeedRegistry::Open((dir.path() / "db").string());
  ASSERT_TRUE(registry);
  auto store = ModerationStore::Open((*registry)->store());
  ASSERT_TRUE(store);
  const std::string banned(64, 'e');
  const std::string allowed(64, 'f');
  ASSERT_TRUE((*store)->Add(ModerationList::kEvents, banned, "spam"));
  std::vector<std::string> published;
  auto inner = std::make_unique<Recording>();
  inner->ids = &published;
  ModeratedUpdates updates(std::move(inner), **store);
  nostr::Event event;
  event.id = banned;
  EXPECT_TRUE(updates.Publish(event));
  event.id = allowed;
  EXPECT_TRUE(updates.Publish(event));
  EXPECT_EQ(published, std::vector<std::string>{allowed});
}

}  // namespace
}  // namespace bridge
