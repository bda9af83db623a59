#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <latch>
#include <map>
#include <thread>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "tests/bridge/event_parts.h"
#include "tests/support/fake_clock.h"

namespace bridge {
namespace {

using nostr::Filter;
using nostr::Timestamp;

constexpr char kUrl[] = "https://blog.example/feed.xml";
// It differs from every time in the fixture feeds and from 0, so finding it afterwards proves that
// the query stored nothing.
constexpr int64_t kUntouched = 77;  // a last-emitted value that a query must not replace

feeds::FeedItem item(const std::string& title, int64_t at, uint32_t nanos = 0) {
  return feeds::FeedItem{.Title = title,
                         .Description = "<p>about " + title + "</p>",
                         .Link = "https://blog.example/" + title,
                         .PublishedAt = Timestamp::FromUnix(at, nanos)};
}

// The profile is dated 1000; the items, in feed order, 2000, 3000 and 1500.
feeds::Feed blog() {
  return feeds::Feed{.Title = "Blog",
                     .Description = "A blog",
                     .Link = "https://blog.example/",
                     .PublishedAt = Timestamp::FromUnix(1000),
                     .Items = {item("a", 2000), item("b", 3000), item("c", 1500)}};
}

// Follows the relay's own path from secret and URL to private key to public key. The registry
// files a feed under this public key, so tests can name an author without asking the relay.
std::string derivedPubkey(const std::string& url) {
  return *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, url));
}

class QueryEvents : public testing::Test {
 protected:
  QueryEvents() : key(derivedPubkey(kUrl)) {
    h.feeds.Add(kUrl, blog());
    EXPECT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
  }

  std::vector<nostr::Event> query(Filter filter) {
    auto events = h.queries().QueryEvents(filter);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<nostr::Event>{};
  }

  bridge_test::EventParts h;
  const std::string key;
};

// "kind@seconds" per event, so a table can say what comes back in which order.
std::vector<std::string> shape(const std::vector<nostr::Event>& events) {
  std::vector<std::string> out;
  for (const nostr::Event& e : events) {
    out.push_back(std::to_string(e.kind) + "@" + std::to_string(e.created_at.Unix()));
  }
  return out;
}

TEST_F(QueryEvents, KindsTimesIdsAndTagsDecideWhatComesBack) {
  using Kinds = std::vector<int64_t>;
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> shape;
    std::optional<int64_t> lastEmitted;  // after the query, having been kUntouched before
  };
  const std::vector<std::string> authors = {key};
  const Case cases[] = {
      {"everything", {.authors = authors}, {"0@1000", "1@2000", "1@3000", "1@1500"}, 3000},
      {"ids present", {.ids = std::vector<std::string>{}, .authors = authors}, {}, kUntouched},
      {"ids listed", {.ids = std::vector<std::string>{"ab"}, .authors = authors}, {}, kUntouched},
      {"tag condition", {.authors = authors, .tagConditions = {{"e", {}}}}, {}, kUntouched},
      {"kinds empty", {.kinds = Kinds{}, .authors = authors}, {}, kUntouched},
      {"kinds 7", {.kinds = Kinds{7}, .authors = authors}, {}, kUntouched},
      {"notes only", {.kinds = Kinds{1}, .authors = authors}, {"1@2000", "1@3000", "1@1500"}, 3000},
      {"profile only", {.kinds = Kinds{0}, .authors = authors}, {"0@1000"}, kUntouched},
      {"both kinds",
       {.kinds = Kinds{1, 0}, .authors = authors},
       {"0@1000", "1@2000", "1@3000", "1@1500"},
       3000},
      {"since after the profile drops the feed",
       {.kinds = Kinds{0, 1}, .authors = authors, .since = Timestamp::FromUnix(1001)},
       {},
       kUntouched},
      {"since is inclusive",
       {.kinds = Kinds{1}, .authors = authors, .since = Timestamp::FromUnix(2000)},
       {"1@2000", "1@3000"},
       3000},
      {"until is inclusive",
       {.kinds = Kinds{1}, .authors = authors, .until = Timestamp::FromUnix(2000)},
       {"1@2000", "1@1500"},
       2000},
      {"until before every note stores 0",
       {.kinds = Kinds{1}, .authors = authors, .until = Timestamp::FromUnix(1499)},
       {},
       0},
      {"until before the profile drops the feed",
       {.authors = authors, .until = Timestamp::FromUnix(999)},
       {},
       kUntouched},
      {"since equals until",
       {.authors = authors, .since = Timestamp::FromUnix(1000), .until = Timestamp::FromUnix(1000)},
       {"0@1000"},
       0},
      {"limit is the framework's",
       {.authors = authors, .limit = 1},
       {"0@1000", "1@2000", "1@3000", "1@1500"},
       3000},
      {"no authors", {}, {}, kUntouched},
      {"empty authors", {.authors = std::vector<std::string>{}}, {}, kUntouched},
  };
  for (const Case& c : cases) {
    h.lastEmitted.Set(kUrl, kUntouched);
    EXPECT_EQ(shape(query(c.filter)), c.shape) << c.name;
    EXPECT_EQ(h.lastEmitted.Get(kUrl), c.lastEmitted) << c.name;
  }
  EXPECT_TRUE(h.log.lines().empty());
}

// The table above shows that empty kinds return nothing and store nothing. The download still
// takes place, so returning early for such a filter would change what this test sees.
TEST_F(QueryEvents, EmptyKindsStillFetchesTheFeeds) {
  query({.kinds = std::vector<int64_t>{}, .authors = std::vector<std::string>{key}});
  EXPECT_EQ(h.feeds.calls(), std::vector<std::string>{kUrl});
}

TEST_F(QueryEvents, EventsAreSignedByTheFeedKeyAndCarryTheRegistryKey) {
  std::vector<nostr::Event> events = query({.authors = std::vector<std::string>{key}});
  ASSERT_EQ(events.size(), 4u);
  for (const nostr::Event& e : events) {
    EXPECT_EQ(e.pubkey, key);
    EXPECT_EQ(e.id, nostr::eventId(e, nostr::EventStrings::kClassic));
    auto valid = nostr::verifySignature(e, nostr::EventStrings::kClassic);
    EXPECT_TRUE(valid && *valid) << e.content;
    EXPECT_TRUE(e.tags.empty());
  }
  EXPECT_EQ(events[1].content, "**a**\n\nabout a\n\nhttps://blog.example/a");
  // Asking again gives the same bytes.
  std::vector<nostr::Event> again = query({.authors = std::vector<std::string>{key}});
  EXPECT_EQ(again, events);
}

TEST_F(QueryEvents, AuthorsMustMatchARegistryKeyExactly) {
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Matching is by the exact lower-case key, so neither an upper-case form nor a prefix finds the
  // record. An unknown author is no error: nothing is logged and nothing downloaded.
  const std::vector<std::string> strangers = {upper, key.substr(0, 10), std::string(64, 'f'), ""};
  EXPECT_TRUE(query({.authors = strangers}).empty());
  EXPECT_TRUE(h.log.lines().empty());
  EXPECT_TRUE(h.feeds.calls().empty());
}

TEST_F(QueryEvents, AnAuthorTwiceIsAnsweredOnce) {
  const std::string other = derivedPubkey("https://other.example/feed");
  h.feeds.Add("https://other.example/feed",
              feeds::Feed{.Title = "Other", .PublishedAt = Timestamp::FromUnix(5)});
  ASSERT_TRUE(
      h.registry->Set(other, encodeEntity(Entity{"", "https://other.example/feed"})));
  std::vector<nostr::Event> events = query(
      {.kinds = std::vector<int64_t>{0}, .authors = std::vector<std::string>{key, other, key}});
  ASSERT_EQ(shape(events), (std::vector<std::string>{"0@1000", "0@5"}));
  EXPECT_EQ(events[0].pubkey, key);
  EXPECT_EQ(events[1].pubkey, other);
}

// Takes at most `capacity` events, and says the client left after `wantedChecks` checks.
class LimitedSink final : public quobin::EventSink {
 public:
  LimitedSink(std::size_t capacity, int wantedChecks)
      : capacity_(capacity), wantedChecks_(wantedChecks) {}
  // The event is kept before the capacity is compared, so the one that fills the sink is both
  // stored and answered with false. With capacity 2 the first call returns true and the second
  // false, and the stream must send nothing more.
  bool Send(const nostr::Event& event) override {
    events.push_back(event);
    return events.size() < capacity_;
  }
  // Counts down by one per call: 2 gives true, true, then false.
  bool Wanted() override { return wantedChecks_-- > 0; }
  std::vector<nostr::Event> events;

 private:
  std::size_t capacity_;
  int wantedChecks_;
};

TEST_F(QueryEvents, StreamBuildsEachAuthorOnceAndStopsWhereTheClientDoes) {
  const std::string otherUrl = "https://other.example/feed";
  const std::string other = derivedPubkey(otherUrl);
  const std::string stranger(64, 'e');
  const std::vector<std::string> authors = {key, stranger, key, stranger, other, key};
  struct Case {
    const char* name;
    std::size_t capacity;
    int wantedChecks;
    std::vector<std::string> shape;
    std::vector<std::string> downloads;
    std::optional<int64_t> otherEmitted;  // kUntouched before
  };
  const std::vector<std::string> blogEvents = {"0@1000", "1@2000", "1@3000", "1@1500"};
  std::vector<std::string> all;
  all.insert(all.end(), blogEvents.begin(), blogEvents.end());
  all.insert(all.end(), {"0@5", "1@6000"});
  const Case cases[] = {
      {"whole answer", 100, 100, all, {kUrl, otherUrl}, 6000},
      // The limit met inside the first feed: nothing after it is looked up or built.
      {"limit 2", 2, 100, {"0@1000", "1@2000"}, {kUrl}, kUntouched},
      {"limit at a feed's end", 4, 100, blogEvents, {kUrl}, kUntouched},
      // The client left after the first two authors.
      {"client gone", 100, 2, blogEvents, {kUrl}, kUntouched},
  };
  for (const Case& c : cases) {
    bridge_test::EventParts fresh;
    fresh.feeds.Add(kUrl, blog());
    fresh.feeds.Add(otherUrl, feeds::Feed{.Title = "Other",
                                          .PublishedAt = Timestamp::FromUnix(5),
                                          .Items = {item("x", 6000)}});
    ASSERT_TRUE(fresh.registry->Set(key, encodeEntity(Entity{"", kUrl})));
    ASSERT_TRUE(fresh.registry->Set(other, encodeEntity(Entity{"", otherUrl})));
    fresh.lastEmitted.Set(otherUrl, kUntouched);
    auto* streamer = dynamic_cast<quobin::StreamingQuerier*>(&fresh.queries());
    ASSERT_NE(streamer, nullptr);
    LimitedSink sink(c.capacity, c.wantedChecks);
    Filter filter{.authors = authors};
    streamer->StreamEvents(filter, sink);
    EXPECT_EQ(shape(sink.events), c.shape) << c.name;
    EXPECT_EQ(fresh.feeds.calls(), c.downloads) << c.name;
    EXPECT_EQ(fresh.lastEmitted.Get(otherUrl), c.otherEmitted) << c.name;
    // The feed the answer reached records its newest note, however far the answer went.
    EXPECT_EQ(fresh.lastEmitted.Get(kUrl), 3000) << c.name;
  }
}

TEST_F(QueryEvents, BadRecordsAndFeedsAreLoggedAndSkipped) {
  const std::string corrupt(64, 'c');
  const std::string unparsable(64, 'd');
  ASSERT_TRUE(h.registry->Set(corrupt, "{not json"));
  ASSERT_TRUE(h.registry->Set(unparsable,
                                      encodeEntity(Entity{"", "https://gone.example/\"feed\""})));
  std::vector<nostr::Event> events =
      query({.kinds = std::vector<int64_t>{0},
             .authors = std::vector<std::string>{corrupt, unparsable, key}});
  EXPECT_EQ(shape(events), std::vector<std::string>{"0@1000"});
  const std::vector<std::string> lines = h.log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("got invalid json from db at key " + corrupt + ": ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("got invalid json from db at key : ").size() + 64);
  EXPECT_EQ(lines[1],
            "failed to parse feed at url \"https://gone.example/\\\"feed\\\"\": "
            "http error: 404 Not Found");
}

TEST_F(QueryEvents, ARecordWithItsOwnKeySignsWithIt) {
  const std::string own = privateKeyFromFeed("another secret", "anything");
  const std::string ownPub = *nostr::publicKeyOf(own);
  ASSERT_TRUE(h.registry->Set(ownPub, encodeEntity(Entity{own, kUrl})));
  std::vector<nostr::Event> events = query({.authors = std::vector<std::string>{ownPub}});
  ASSERT_EQ(events.size(), 4u);
  for (const nostr::Event& e : events) {
    EXPECT_EQ(e.pubkey, ownPub);
    auto valid = nostr::verifySignature(e, nostr::EventStrings::kClassic);
    EXPECT_TRUE(valid && *valid);
  }
}

TEST_F(QueryEvents, NewestTimeDropsFractionsAndEmptyFeedsStoreZero) {
  h.feeds.Add(kUrl, feeds::Feed{.PublishedAt = Timestamp::FromUnix(1000),
                                .Items = {item("x", 4000, 900'000'000), item("y", 4000, 100)}});
  query({.kinds = std::vector<int64_t>{1}, .authors = std::vector<std::string>{key}});
  EXPECT_EQ(h.lastEmitted.Get(kUrl), 4000);

  h.lastEmitted.Set(kUrl, 9999);
  h.feeds.Add(kUrl, feeds::Feed{.PublishedAt = Timestamp::FromUnix(1000)});
  EXPECT_TRUE(
      query({.kinds = std::vector<int64_t>{1}, .authors = std::vector<std::string>{key}}).empty());
  EXPECT_EQ(h.lastEmitted.Get(kUrl), 0);
}

TEST_F(QueryEvents, NotesBeforeTheEpochLeaveTheNewestTimeAtZero) {
  h.feeds.Add(kUrl,
              feeds::Feed{.PublishedAt = Timestamp::FromUnix(1000), .Items = {item("old", -50)}});
  EXPECT_EQ(
      shape(query({.kinds = std::vector<int64_t>{1}, .authors = std::vector<std::string>{key}})),
      std::vector<std::string>{"1@-50"});
  EXPECT_EQ(h.lastEmitted.Get(kUrl), 0);
}

TEST_F(QueryEvents, ConcurrentQueriesGiveTheSameEvents) {
  const std::vector<nostr::Event> expected = query({.authors = std::vector<std::string>{key}});
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Filter filter{.authors = std::vector<std::string>{key, key}};
        auto events = h.queries().QueryEvents(filter);
        if (!events || events->size() != expected.size() ||
            !std::equal(expected.begin(), expected.end(), events->begin())) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(h.lastEmitted.Get(kUrl), 3000);
}

// An undated profile and item, and a dated item, queried at t, at t + 5 s and again at t + 5 s,
// all from one download of the feed.
TEST(UndatedEvents, TakeTheTimeOfEachQueryByDefaultAndTheirFirstSeenTimeInNip01) {
  using std::chrono::seconds;
  for (const EventMode mode : {EventMode::kClassic, EventMode::kNip01}) {
    SCOPED_TRACE(mode == EventMode::kClassic ? "classic" : "nip01");
    tavrin_test::FakeClock clock;
    bridge_test::EventParts h({.events = &EventPolicy::Of(mode), .clock = &clock});
    const std::string key = derivedPubkey(kUrl);
    h.feeds.Add(kUrl,
                feeds::Feed{.Title = "Undated",
                            .Items = {{.Title = "undated", .Link = "L"}, item("dated", 2000)}});
    ASSERT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
    auto query = [&] {
      Filter filter{.authors = std::vector<std::string>{key}};
      std::map<std::string, nostr::Event> byTitle;  // the modes order differently
      std::vector<nostr::Event> events = *h.queries().QueryEvents(filter);
      for (nostr::Event& event : events) {
        EXPECT_EQ(event.id, nostr::eventId(event, h.policy.strings));
        auto valid = nostr::verifySignature(event, h.policy.strings);
        EXPECT_TRUE(valid && *valid);
        const std::string title = event.kind == 0                                      ? "profile"
                                  : event.content.find("undated") != std::string::npos ? "undated"
                                                                                       : "dated";
        byTitle.emplace(title, std::move(event));
      }
      EXPECT_EQ(byTitle.size(), 3u);
      return byTitle;
    };
    const Timestamp t = clock.Wall();
    auto first = query();
    clock.Advance(seconds(5));
    auto second = query();
    const uint64_t signedBefore = h.signer.CurveSignatures();
    auto third = query();
    EXPECT_EQ(h.signer.CurveSignatures(), signedBefore);  // the same second: cached
    EXPECT_EQ(nostr::encodeEvent(first["dated"], nostr::EventStrings::kClassic),
              nostr::encodeEvent(second["dated"], nostr::EventStrings::kClassic));
    EXPECT_EQ(nostr::encodeEvent(second["undated"], nostr::EventStrings::kClassic),
              nostr::encodeEvent(third["undated"], nostr::EventStrings::kClassic));
    if (mode == EventMode::kClassic) {
      for (const char* undated : {"profile", "undated"}) {
        EXPECT_EQ(first[undated].created_at, t) << undated;
        EXPECT_EQ(second[undated].created_at.Unix(), t.Unix() + 5) << undated;
      }
    } else {
      for (const char* undated : {"profile", "undated"}) {
        EXPECT_EQ(nostr::encodeEvent(first[undated], nostr::EventStrings::kClassic),
                  nostr::encodeEvent(second[undated], nostr::EventStrings::kClassic))
            << undated;
      }
    }
  }
}

// Cold queries of one feed at the same moment: one of them signs it, the others wait for it.
TEST(SignedFeeds, ConcurrentColdQueriesOfOneDownloadSignItOnce) {
  bridge_test::EventParts h;
  const std::string key = derivedPubkey(kUrl);
  feeds::Feed feed = blog();
  for (int i = 0; i < 60; ++i) feed.Items.push_back(item("n" + std::to_string(i), 5000 + i));
  h.feeds.Add(kUrl, feed);
  ASSERT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      Filter filter{.authors = std::vector<std::string>{key}};
      auto events = h.queries().QueryEvents(filter);
      if (!events || events->size() != feed.Items.size() + 1) ++wrong;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(h.signer.CurveSignatures(), feed.Items.size() + 1);
}

}  // namespace
}  // namespace bridge
