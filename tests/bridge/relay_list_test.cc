// Relay lists (kind 10002) as REQs get them, and a whole feed as publishing sends it.
#include <gtest/gtest.h>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/publish/publish_source.h"
#include "nostr/event.h"
#include "tests/bridge/event_parts.h"

namespace bridge {
namespace {

using nostr::Filter;
using nostr::Timestamp;

constexpr char kUrl[] = "https://blog.example/feed.xml";
const std::vector<std::string> kRelays = {"wss://bridge.example", "wss://a.example"};

feeds::Feed blog() {
  auto item = [](const std::string& title, int64_t at) {
    return feeds::FeedItem{.Title = title,
                           .Link = "https://blog.example/" + title,
                           .PublishedAt = Timestamp::FromUnix(at)};
  };
  return feeds::Feed{.Title = "Blog",
                     .Link = "https://blog.example/",
                     .PublishedAt = Timestamp::FromUnix(1000),
                     .Items = {item("a", 2000), item("b", 3000), item("c", 1500)}};
}

// The parts in nip01 mode, with or without relay lists, one feed registered.
struct Bridge {
  explicit Bridge(std::vector<std::string> relayList)
      : h({.events = &EventPolicy::Of(EventMode::kNip01), .relayList = std::move(relayList)}),
        key(*nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, kUrl))) {
    h.feeds.Add(kUrl, blog());
    EXPECT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
  }
  std::vector<nostr::Event> query(Filter filter) {
    filter.authors = std::vector<std::string>{key};
    return *h.queries().QueryEvents(filter);
  }
  std::vector<std::string> encoded(Filter filter) {
    std::vector<std::string> out;
    for (const nostr::Event& e : query(std::move(filter))) {
      out.push_back(nostr::encodeEvent(e, nostr::EventStrings::kNip01));
    }
    return out;
  }

  bridge_test::EventParts h;
  const std::string key;
};

TEST(RelayList, AskedForByKindItIsTheFeedsSignedListOfRelays) {
  Bridge bridge(kRelays);
  auto events = bridge.query(Filter{.kinds = std::vector<int64_t>{kKindRelayList}});
  ASSERT_EQ(events.size(), 1u);
  const nostr::Event& list = events[0];
  EXPECT_EQ(list.kind, 10002);
  EXPECT_EQ(list.pubkey, bridge.key);
  EXPECT_EQ(list.tags, (nostr::Tags{{"r", "wss://bridge.example"}, {"r", "wss://a.example"}}));
  EXPECT_EQ(list.content, "");
  EXPECT_EQ(list.created_at, Timestamp::FromUnix(1000)) << "dated as the profile";
  EXPECT_EQ(nostr::verifySignature(list, nostr::EventStrings::kNip01), true);
  // Within since and until as every event is, and beside the profile when both are asked for.
  EXPECT_TRUE(bridge
                  .query(Filter{.kinds = std::vector<int64_t>{kKindRelayList},
                                .since = Timestamp::FromUnix(1001)})
                  .empty());
  auto both = bridge.query(Filter{.kinds = std::vector<int64_t>{0, kKindRelayList}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].kind, 0);  // newest first, and equal times keep the profile first
  EXPECT_EQ(both[1].kind, 10002);
}

TEST(RelayList, AnswersThatLeaveItOutAreTheBytesTheyWereWithoutIt) {
  Bridge with(kRelays);
  Bridge without({});
  const Filter filters[] = {
      Filter{.kinds = std::vector<int64_t>{0, 1}},
      Filter{.kinds = std::vector<int64_t>{1}, .limit = 2},
  };
  for (const Filter& filter : filters) EXPECT_EQ(with.encoded(filter), without.encoded(filter));
  EXPECT_TRUE(without.query(Filter{.kinds = std::vector<int64_t>{kKindRelayList}}).empty());
  // A filter without kinds asks for every kind: the relay list comes beside the profile.
  std::vector<int64_t> kinds;
  for (const nostr::Event& e : with.query(Filter{})) kinds.push_back(e.kind);
  EXPECT_EQ(std::ranges::count(kinds, kKindRelayList), 1);
  EXPECT_EQ(kinds.size(), without.query(Filter{}).size() + 1);
}

TEST(RelayList, AWholeFeedIsProfileListAndNewestNotesOldestFirst) {
  Bridge bridge(kRelays);
  RegistryPublishSource source({.lookup = bridge.h.lookup(),
                                .signedFeeds = bridge.h.signedFeeds(),
                                .events = bridge.h.events(),
                                .clock = nostr::SystemClock::Instance(),
                                .backfill = 2});
  auto events = source.FeedEvents(bridge.key);
  std::vector<std::string> shape;
  for (const nostr::Event& e : events) {
    shape.push_back(std::to_string(e.kind) + "@" + std::to_string(e.created_at.Unix()));
    EXPECT_EQ(nostr::verifySignature(e, nostr::EventStrings::kNip01), true);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"0@1000", "10002@1000", "1@2000", "1@3000"}));
  EXPECT_TRUE(source.FeedEvents(std::string(64, 'f')).empty()) << "no such feed";
}

}  // namespace
}  // namespace bridge
