// The kept titles of feeds: written when a download brings other values, read whole for the
// export, forgotten with the feed, and empty in a store written before they were kept.
#include "bridge/state/feed_titles.h"

#include <gtest/gtest.h>

#include "bridge/state/feed_registry.h"
#include "tests/bridge/bridge_fakes.h"

namespace bridge {
namespace {

const std::string kFeedA(64, 'a');
const std::string kFeedB(64, 'b');

TEST(FeedTitles, KeepTheLatestTitleAndSiteAcrossAReopen) {
  bridge_test::TempDir dir;
  const std::string path = (dir.path() / "db").string();
  {
    auto registry = FeedRegistry::Open(path);
    ASSERT_TRUE(registry);
    // A store without titles reads as none.
    auto titles = FeedTitles::Open((*registry)->store());
    ASSERT_TRUE(titles);
    ASSERT_TRUE((*titles)->All());
    EXPECT_TRUE((*titles)->All()->empty());
    ASSERT_TRUE((*titles)->Note(kFeedA, {"Old", "https://a.example/"}));
    ASSERT_TRUE((*titles)->Note(kFeedA, {"New \"quoted\"", "https://a.example/"}));
    ASSERT_TRUE((*titles)->Note(kFeedB, {"B", ""}));
    ASSERT_TRUE((*titles)->Note(kFeedB, {"", ""}));  // nothing to keep: the last stays
  }
  auto registry = FeedRegistry::Open(path);
  ASSERT_TRUE(registry);
  auto titles = FeedTitles::Open((*registry)->store());
  ASSERT_TRUE(titles);
  auto all = (*titles)->All();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(kFeedA), (FeedTitle{"New \"quoted\"", "https://a.example/"}));
  EXPECT_EQ(all->at(kFeedB), (FeedTitle{"B", ""}));
  ASSERT_TRUE((*titles)->Forget(kFeedA));
  EXPECT_EQ((*titles)->All()->count(kFeedA), 0u);
  // A hostile title of megabytes is kept cut, at a character's start.
  std::string huge = "x";
  for (int i = 0; i < 1'000'000; ++i) huge += "\xc3\xa9";
  ASSERT_TRUE((*titles)->Note(kFeedB, {huge, ""}));
  const std::string kept = (*titles)->All()->at(kFeedB).title;
  EXPECT_LE(kept.size(), 1024u);
  EXPECT_EQ(kept, huge.substr(0, 1023));
  // A title noted again after it was forgotten is written again.
  ASSERT_TRUE((*titles)->Note(kFeedA, {"Back", ""}));
  EXPECT_EQ((*titles)->All()->at(kFeedA).title, "Back");
}

}  // namespace
}  // namespace bridge
