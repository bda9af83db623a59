#include "feeds/feed_poller.h"

#include <gtest/gtest.h>

#include "feeds/curl_fetcher.h"
#include "tests/support/live_feed_server.h"
#include "tests/support/test_fetch_engine.h"

namespace feeds {
namespace {

using tavrin_test::LiveFeed;
using tavrin_test::LiveFeedServer;

class FixedClock final : public nostr::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return at_; }

 private:
  std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::now();
};

constexpr int64_t kNow = 1'800'000'000;

LiveFeed feedOf(std::vector<std::string> titles) {
  LiveFeed feed;
  for (const std::string& title : titles) feed.items.push_back({"id-" + title, title, "", ""});
  return feed;
}

struct PollerTest : testing::Test {
  LiveFeedServer server;
  FixedClock clock;
  FeedCache cache{clock};
  CurlFetcher client{tavrin_test::testFetchEngine(), feedClientOptions()};
  FeedPoller poller{client, cache};
};

TEST_F(PollerTest, UnchangedFeedCostsOne304AndNoParsing) {
  server.Publish("/f", feedOf({"one"}));
  const std::string url = server.Url("/f");
  PollResult first = poller.Poll(url, {}, kNow);
  ASSERT_EQ(first.outcome, PollOutcome::kChanged) << first.error;
  ASSERT_EQ(first.feed->Items.size(), 1u);
  EXPECT_EQ(first.feed->Items[0].GUID, "id-one");
  EXPECT_EQ(cache.Lookup(url), first.feed);
  EXPECT_EQ(first.validators.etag, "\"v1\"");
  EXPECT_FALSE(first.validators.lastModified.empty());

  PollResult second = poller.Poll(url, first.validators, kNow);
  EXPECT_EQ(second.outcome, PollOutcome::kNotModified);
  EXPECT_EQ(second.status, 304);
  EXPECT_EQ(second.feed, nullptr);
  EXPECT_EQ(second.validators, first.validators);
  EXPECT_EQ(server.LastValidatorsSent("/f"),
            std::make_pair(first.validators.etag, first.validators.lastModified));
  EXPECT_EQ(server.NotModifiedAnswers("/f"), 1);
  // The copy the cache holds is the one read the first time.
  EXPECT_EQ(cache.Lookup(url), first.feed);

  // A new version is downloaded in full and replaces the cache entry.
  server.Publish("/f", feedOf({"two", "one"}));
  PollResult third = poller.Poll(url, second.validators, kNow);
  ASSERT_EQ(third.outcome, PollOutcome::kChanged);
  EXPECT_EQ(third.validators.etag, "\"v2\"");
  EXPECT_EQ(cache.Lookup(url), third.feed);
  EXPECT_EQ(server.FullAnswers("/f"), 2);
}

TEST_F(PollerTest, FailuresAreResultsWithTheirHints) {
  server.Fail("/busy", 503, {{"Retry-After", "90"}});
  PollResult busy = poller.Poll(server.Url("/busy"), {"\"v\"", ""}, kNow);
  EXPECT_EQ(busy.outcome, PollOutcome::kFailed);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.http.retryAfter, std::chrono::seconds(90));
  EXPECT_EQ(busy.validators.etag, "\"v\"");  // kept for the next try

  server.Publish("/nofeed", feedOf({}));
  server.Fail("/nofeed", 200);
  PollResult empty = poller.Poll(server.Url("/nofeed"), {}, kNow);
  EXPECT_EQ(empty.outcome, PollOutcome::kFailed);
  EXPECT_EQ(empty.error, "Failed to detect feed type");
  EXPECT_EQ(cache.Lookup(server.Url("/nofeed")), nullptr);

  PollResult refused = poller.Poll("http://127.0.0.1:1/feed", {}, kNow);
  EXPECT_EQ(refused.outcome, PollOutcome::kFailed);
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
}

TEST_F(PollerTest, HubLinksComeFromTheLinkHeaderFirst) {
  LiveFeed feed = feedOf({"one"});
  feed.extraChannelXml =
      "<atom:link rel=\"hub\" href=\"https://doc-hub/\"/><atom:link rel=\"self\" "
      "href=\"https://doc/\"/>";
  server.Publish("/h", feed, {{"Link", "<https://header-hub/>; rel=\"hub\""}});
  PollResult result = poller.Poll(server.Url("/h"), {}, kNow);
  ASSERT_EQ(result.outcome, PollOutcome::kChanged);
  EXPECT_EQ(result.document.links, (HubLinks{"https://header-hub/", "https://doc/"}));
}

}  // namespace
}  // namespace feeds
