// QueryStore's preparation of a REQ: every author's feed requested at once, without waiting,
// the answer then streamed from what was fetched exactly as StreamEvents answers it; a failure
// logged and fetched once; a dropped preparation cancels what it still waits for.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "tests/bridge/event_parts.h"

namespace bridge {
namespace {

using nostr::Filter;
using nostr::Timestamp;

feeds::Feed feedNumbered(int n) {
  feeds::Feed feed{.Title = "Feed " + std::to_string(n),
                   .Description = "about feed " + std::to_string(n),
                   .Link = "https://feed" + std::to_string(n) + ".example/",
                   .PublishedAt = Timestamp::FromUnix(1000 + n)};
  for (int i = 0; i < 3; ++i) {
    feed.Items.push_back(feeds::FeedItem{.Title = "item " + std::to_string(i),
                                         .Description = "<p>item " + std::to_string(i) + "</p>",
                                         .Link = feed.Link + std::to_string(i),
                                         .PublishedAt = Timestamp::FromUnix(2000 + 10 * n + i)});
  }
  return feed;
}

std::string urlOf(int n) { return "https://feed" + std::to_string(n) + ".example/feed.xml"; }

class CollectingSink final : public quobin::EventSink {
 public:
  bool Send(const nostr::Event& event) override {
    lines.push_back(nostr::encodeEvent(event, nostr::EventStrings::kClassic));
    return true;
  }
  bool Wanted() override { return true; }
  std::vector<std::string> lines;
};

class PreparedQuery : public testing::TestWithParam<EventMode> {
 protected:
  PreparedQuery() : h({.events = &EventPolicy::Of(GetParam())}) {}

  // Registers feed `n` (served by the fake only when `served`) and returns its author key.
  std::string registered(int n, bool served = true) {
    if (served) h.feeds.Add(urlOf(n), feedNumbered(n));
    std::string key = *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, urlOf(n)));
    EXPECT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", urlOf(n)})));
    return key;
  }
  // Prepares `filters`; `ready` counts its calls.
  std::unique_ptr<quobin::PreparedQuery> prepare(const nostr::Filters& filters) {
    return h.queries().Prepare(filters, [this] { ++readies; });
  }
  std::vector<std::string> streamed(Filter filter, quobin::PreparedQuery& prepared) {
    CollectingSink sink;
    h.queries().StreamPrepared(filter, prepared, sink);
    return sink.lines;
  }
  std::vector<std::string> streamedUnprepared(Filter filter) {
    CollectingSink sink;
    h.queries().StreamEvents(filter, sink);
    return sink.lines;
  }
  int parseFailures() const {
    int count = 0;
    for (const std::string& line : h.log.lines()) {
      count += line.starts_with("failed to parse feed at url") ? 1 : 0;
    }
    return count;
  }

  bridge_test::EventParts h;
  std::atomic<int> readies{0};
};

TEST_P(PreparedQuery, ColdAuthorsAreRequestedAtOnceAndStreamedAsStreamEventsWould) {
  constexpr int kFeeds = 50;
  std::vector<std::string> authors;
  for (int n = 0; n < kFeeds; ++n) authors.push_back(registered(n));
  authors.push_back(std::string(64, '0'));  // no registered feed
  authors.push_back(authors[3]);            // listed again
  nostr::Filters filters(3);
  filters[0].authors = authors;
  filters[1].authors = {authors[7], authors[2], authors[7]};
  filters[1].kinds = std::vector<int64_t>{1};
  filters[1].limit = 4;
  filters[1].since = Timestamp::FromUnix(2021);
  filters[2].authors = {authors[5]};
  filters[2].ids = std::vector<std::string>{std::string(64, 'f')};  // never answered

  h.feeds.Defer();
  auto prepared = prepare(filters);
  // Every feed is asked for before any arrives, and nothing is answered yet.
  EXPECT_EQ(h.feeds.HeldCount(), std::size_t{kFeeds});
  EXPECT_EQ(readies.load(), 0);
  h.feeds.CompleteAll();
  ASSERT_EQ(readies.load(), 1);

  std::vector<std::vector<std::string>> answers;
  std::vector<std::optional<int64_t>> lastEmitted;
  for (const Filter& filter : filters) answers.push_back(streamed(filter, *prepared));
  for (int n = 0; n < kFeeds; ++n) lastEmitted.push_back(h.lastEmitted.Get(urlOf(n)));
  for (int n = 0; n < kFeeds; ++n) h.lastEmitted.Set(urlOf(n), 77);

  for (std::size_t f = 0; f < filters.size(); ++f) {
    EXPECT_EQ(answers[f], streamedUnprepared(filters[f])) << "filter " << f;
  }
  for (int n = 0; n < kFeeds; ++n) {
    EXPECT_EQ(lastEmitted[n], h.lastEmitted.Get(urlOf(n))) << "feed " << n;
  }
  EXPECT_EQ(answers[0].size(), std::size_t{kFeeds} * 4);  // the key listed again adds nothing
  EXPECT_EQ(answers[2].size(), 0u);
  EXPECT_EQ(h.feeds.Cancelled(), 0);
}

TEST_P(PreparedQuery, ReadyRunsInsidePrepareWhenEveryFeedIsThere) {
  nostr::Filters filters(1);
  filters[0].authors = {registered(1), registered(2)};
  auto prepared = prepare(filters);
  EXPECT_EQ(readies.load(), 1);
  EXPECT_EQ(streamed(filters[0], *prepared).size(), 8u);
}

TEST_P(PreparedQuery, AFailedFeedIsFetchedAndLoggedOnceForTheWholeReq) {
  const std::string missing = registered(1, false);
  const std::string served = registered(2);
  nostr::Filters filters(2);
  filters[0].authors = {missing, served};
  filters[1].authors = {served, missing};
  h.feeds.Defer();
  auto prepared = prepare(filters);
  h.feeds.CompleteAll();
  ASSERT_EQ(readies.load(), 1);
  EXPECT_EQ(streamed(filters[0], *prepared).size(), 4u);
  EXPECT_EQ(streamed(filters[1], *prepared).size(), 4u);
  EXPECT_EQ(parseFailures(), 1);
  EXPECT_EQ(std::ranges::count(h.feeds.calls(), urlOf(1)), 1);
}

TEST_P(PreparedQuery, DroppingThePreparationCancelsWhatItWaitsFor) {
  nostr::Filters filters(1);
  filters[0].authors = {registered(1), registered(2), registered(3, false)};
  h.feeds.Defer();
  auto prepared = prepare(filters);
  EXPECT_EQ(h.feeds.HeldCount(), 3u);
  prepared.reset();
  EXPECT_EQ(h.feeds.Cancelled(), 3);
  EXPECT_EQ(h.feeds.HeldCount(), 0u);
  EXPECT_EQ(readies.load(), 0);
  EXPECT_EQ(parseFailures(), 0);  // a cancelled request is no feed failure
}

INSTANTIATE_TEST_SUITE_P(Modes, PreparedQuery,
                         testing::Values(EventMode::kClassic, EventMode::kNip01),
                         [](const auto& info) {
                           return info.param == EventMode::kClassic ? "Classic" : "Nip01";
                         });

}  // namespace
}  // namespace bridge
