#include "bridge/state/schedule_record.h"

#include <gtest/gtest.h>

#include <limits>

#include "bridge/state/seen_items.h"
#include "nostr/bounded_count.h"

namespace bridge {
namespace {

feeds::FeedItem item(std::string guid, std::string link, std::string title,
                     std::string description = "d") {
  feeds::FeedItem made;
  made.GUID = std::move(guid);
  made.Link = std::move(link);
  made.Title = std::move(title);
  made.Description = std::move(description);
  return made;
}

TEST(SeenItems, KnowsAnItemByGuidElseLinkElseTitleAndDescription) {
  // Same GUID: the same item, whatever else changed.
  EXPECT_EQ(itemIdentity(item("g1", "http://a/1", "One")),
            itemIdentity(item("g1", "http://b", "")));
  EXPECT_NE(itemIdentity(item("g1", "", "")), itemIdentity(item("g2", "", "")));
  // No GUID: the link decides; a link never matches a GUID of the same text.
  EXPECT_EQ(itemIdentity(item("", "http://a/1", "One")),
            itemIdentity(item("", "http://a/1", "Two")));
  EXPECT_NE(itemIdentity(item("", "x", "")), itemIdentity(item("x", "", "")));
  // Neither: title and description, kept apart from each other.
  EXPECT_EQ(itemIdentity(item("", "", "T", "D")), itemIdentity(item("", "", "T", "D")));
  EXPECT_NE(itemIdentity(item("", "", "T", "D")), itemIdentity(item("", "", "TD", "")));
}

TEST(SeenItems, ForgetsOnlyItemsThatLeftTheFeedBeyondTheBound) {
  SeenItems seen;
  const uint64_t pinned = 1;
  seen.Add({pinned}, 1);
  // Many later copies of a feed of two items: the pinned one and a changing one.
  for (uint64_t i = 2; i < 2 + 3 * SeenItems::kMinimumBound; ++i) seen.Add({pinned, i}, 2);
  EXPECT_EQ(seen.Size(), SeenItems::kMinimumBound);
  EXPECT_TRUE(seen.Contains(pinned));
  EXPECT_FALSE(seen.Contains(2));
  EXPECT_TRUE(seen.Contains(1 + 3 * SeenItems::kMinimumBound));
  // A big feed raises the bound to twice its size.
  std::vector<uint64_t> big;
  for (uint64_t i = 0; i < 1000; ++i) big.push_back(100000 + i);
  seen.Add(big, big.size());
  EXPECT_EQ(seen.Size(), 1000u + SeenItems::kMinimumBound);
}

TEST(ScheduleRecord, SurvivesItsStoredFormAndRefusesDamagedOnes) {
  ScheduleRecord record;
  record.validators = {"\"v:1\"", "Mon, 21 Dec 2026 10:10:10 GMT"};
  record.dueAt = 1'800'000'000;
  record.intervalSeconds = 450;
  record.failures = 3;
  record.profileDigest = 0xfedcba9876543210ull;
  record.links = {"https://hub.example/", std::string("https://x/\0feed", 15)};
  record.seen.Add({5, 0xffffffffffffffffull, 0}, 3);
  const std::string stored = encodeScheduleRecord(record);
  auto back = decodeScheduleRecord(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->validators, record.validators);
  EXPECT_EQ(back->dueAt, record.dueAt);
  EXPECT_EQ(back->intervalSeconds, record.intervalSeconds);
  EXPECT_EQ(back->failures, record.failures);
  EXPECT_EQ(back->profileDigest, record.profileDigest);
  EXPECT_EQ(back->links, record.links);
  EXPECT_EQ(back->seen.Encode(), record.seen.Encode());
  EXPECT_TRUE(back->seen.Contains(0xffffffffffffffffull));

  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, stored.size() / 2, stored.size() - 1}) {
    EXPECT_FALSE(decodeScheduleRecord(stored.substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decodeScheduleRecord(stored + "x"));
  EXPECT_FALSE(decodeScheduleRecord("2:s9" + stored.substr(4)));
  EXPECT_FALSE(decodeScheduleRecord("99999999999999999999:s1"));
}

// A record written by another build or damaged on disk may hold any number: it reads back
// clamped to what a poll of ours could have written, and its other fields as stored.
TEST(ScheduleRecord, ExtremeStoredNumbersAreClampedOnRead) {
  struct Case {
    int64_t interval;
    int32_t failures;
    int64_t intervalRead;
    int32_t failuresRead;
  };
  const int64_t longest = nostr::kLongestWait.count();
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max(), longest,
       1'000'000},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min(), 0, 0},
      {-1, -1, 0, 0},
      {450, 3, 450, 3},
      {longest, 1'000'000, longest, 1'000'000},
  };
  for (const Case& c : cases) {
    ScheduleRecord record;
    record.dueAt = std::numeric_limits<int64_t>::min();
    record.intervalSeconds = c.interval;
    record.failures = c.failures;
    record.links = {"https://hub.example/", "https://x/feed"};
    auto back = decodeScheduleRecord(encodeScheduleRecord(record));
    ASSERT_TRUE(back) << c.interval;
    EXPECT_EQ(back->intervalSeconds, c.intervalRead) << c.interval;
    EXPECT_EQ(back->failures, c.failuresRead) << c.failures;
    EXPECT_EQ(back->dueAt, record.dueAt);
    EXPECT_EQ(back->links, record.links);
  }
  // Digits past int64_t are no number of ours: no record, so the feed starts afresh.
  ScheduleRecord record;
  std::string stored = encodeScheduleRecord(record);
  const std::string zeroDue = "1:0";
  stored.replace(stored.find(zeroDue), zeroDue.size(), "20:99999999999999999999");
  EXPECT_FALSE(decodeScheduleRecord(stored));
}

}  // namespace
}  // namespace bridge
