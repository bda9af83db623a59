// The feed scheduler against a local feed server, on a clock moved by hand: what it sends, when
// it polls, how it backs off, how it shares hosts and what it keeps across a restart.

#include "bridge/live/feed_scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "bridge/state/schedule_store.h"
#include "tests/bridge/live_harness.h"
#include "tests/support/live_feed_server.h"

namespace bridge {
namespace {

using bridge_test::eventually;
using bridge_test::HandLeases;
using bridge_test::LiveHarness;
using bridge_test::MemoryStore;
using nostr::Filter;
using Authors = std::vector<std::string>;
using std::chrono::seconds;
using tavrin_test::LiveFeed;
using tavrin_test::LiveFeedServer;
using tavrin_test::LiveItem;

const LiveUpdatePolicy kPolicy{.pollMin = seconds(60), .pollMax = seconds(3600)};

LiveFeed feedOf(std::vector<std::string> titles, std::string title = "Live feed") {
  LiveFeed feed;
  feed.title = std::move(title);
  int day = 1;
  for (const std::string& item : titles) {
    feed.items.push_back({"id-" + item, item, "http://example.com/" + item,
                          "Mon, " + std::to_string(10 + day++) + " Dec 2026 10:00:00 GMT"});
  }
  return feed;
}

std::vector<std::string> contents(const std::vector<nostr::Event>& events) {
  std::vector<std::string> out;
  for (const nostr::Event& event : events) {
    out.push_back(event.kind == nostr::kKindSetMetadata
                      ? "profile"
                      : "note:" + event.content.substr(0, event.content.find('\n')));
  }
  return out;
}

// A wait for something that must not happen: short, since the scheduler acts within 50 ms of
// a clock step.
bool staysFalse(const std::function<bool()>& happened) {
  return !eventually(happened, std::chrono::milliseconds(300));
}

// Waits until the scheduler has finished `count` polls: only then is the next due time set
// from the clock, so the test may move it on.
bool pollsDone(LiveHarness& h, std::size_t count) {
  return eventually([&] { return h.live->scheduler()->CompletedPolls() >= count; });
}

TEST(FeedScheduler, SendsEachNewItemOnceAndAsksConditionallyMeanwhile) {
  MemoryStore store;
  LiveFeedServer server;
  server.Publish("/a", feedOf({"two", "one"}));
  LiveHarness h(kPolicy, store);
  h.Start();
  const std::string url = server.Url("/a");
  const std::string key = h.Register(url);
  // The subscription was answered from this copy, which the scheduler starts from.
  ASSERT_TRUE(h.parser.parseFeed(url));
  h.Subscribe({Filter{.authors = Authors{key}}});
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->ScheduledCount() == 1; }));

  // Nothing before the first interval; then a full download that brings nothing new.
  h.clock.Advance(seconds(59));
  EXPECT_TRUE(staysFalse([&] { return server.Requests("/a") > 1; }));
  h.clock.Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return server.FullAnswers("/a") == 2; }))
      << server.Requests("/a") << " " << (h.log.lines().empty() ? "" : h.log.lines().back());
  ASSERT_TRUE(pollsDone(h, 1));
  // Unchanged: a conditional request answered with 304.
  h.clock.Advance(kPolicy.pollMax);
  ASSERT_TRUE(eventually([&] { return server.NotModifiedAnswers("/a") == 1; }));
  ASSERT_TRUE(pollsDone(h, 2));
  EXPECT_EQ(server.LastValidatorsSent("/a").first, "\"v1\"");

  // A new item, then a new channel title with the same items.
  server.Publish("/a", feedOf({"three", "two", "one"}));
  h.clock.Advance(kPolicy.pollMax);
  ASSERT_TRUE(h.EventsReach(1));
  ASSERT_TRUE(pollsDone(h, 3));
  server.Publish("/a", feedOf({"three", "two", "one"}, "Renamed"));
  h.clock.Advance(kPolicy.pollMax);
  ASSERT_TRUE(h.EventsReach(2));
  const std::vector<nostr::Event> events = h.Events();
  EXPECT_EQ(contents(events), (std::vector<std::string>{"note:**three**", "profile"}));
  for (const nostr::Event& event : events) {
    EXPECT_EQ(event.pubkey, key);
    EXPECT_EQ(nostr::verifySignature(event, nostr::EventStrings::kClassic).value_or(false), true);
  }
  EXPECT_NE(events[1].content.find("\"name\":\"Renamed\""), std::string::npos);
  // The cache holds what the scheduler saw last.
  EXPECT_EQ(h.cache.Lookup(url)->Title, "Renamed");

  // No open subscription: no more polls.
  h.Subscribe({});
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->ScheduledCount() == 0; }));
  const int asked = server.Requests("/a");
  h.clock.Advance(kPolicy.pollMax);
  EXPECT_TRUE(staysFalse([&] { return server.Requests("/a") > asked; }));
  EXPECT_EQ(h.Events().size(), 2u);
}

TEST(FeedScheduler, Nip01ModeSendsNotesBuiltByItsPolicy) {
  MemoryStore store;
  LiveFeedServer server;
  server.Publish("/a", feedOf({"two", "one"}));
  LiveHarness h(kPolicy, store, nullptr, &EventPolicy::Of(EventMode::kNip01));
  h.Start();
  const std::string url = server.Url("/a");
  const std::string key = h.Register(url);
  ASSERT_TRUE(h.parser.parseFeed(url));
  h.Subscribe({Filter{.authors = Authors{key}}});
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->ScheduledCount() == 1; }));
  server.Publish("/a", feedOf({"three", "two", "one"}));
  h.clock.Advance(kPolicy.pollMin);
  ASSERT_TRUE(h.EventsReach(1));
  const nostr::Event note = h.Events().front();
  EXPECT_EQ(contents({note}), std::vector<std::string>{"note:three"});
  EXPECT_EQ(note.tags, (nostr::Tags{{"proxy", url + "#id-three", "rss"}}));
  EXPECT_EQ(nostr::verifySignature(note, nostr::EventStrings::kNip01).value_or(false), true);
}

// With articles, a new item's article follows the notes, also to a subscription for articles
// only; an item without content sends its note alone.
TEST(FeedScheduler, NewArticlesArePushedAfterTheirNotes) {
  MemoryStore store;
  LiveFeedServer server;
  server.Publish("/a", feedOf({"one"}));
  LiveHarness h(kPolicy, store, nullptr, &EventPolicy::Of(EventMode::kNip01, true));
  h.Start();
  const std::string url = server.Url("/a");
  const std::string key = h.Register(url);
  ASSERT_TRUE(h.parser.parseFeed(url));
  h.Subscribe({Filter{.kinds = std::vector<int64_t>{30023}, .authors = Authors{key}}});
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->ScheduledCount() == 1; }));
  LiveFeed next = feedOf({"three", "two", "one"});
  next.items[0].content = "&lt;p&gt;Three &lt;em&gt;long&lt;/em&gt;&lt;/p&gt;";
  server.Publish("/a", next);
  h.clock.Advance(kPolicy.pollMin);
  ASSERT_TRUE(h.EventsReach(3));
  const std::vector<nostr::Event> events = h.Events();
  // feedOf dates the items in the order listed: "three" is the older.
  EXPECT_EQ(contents({events[0], events[1]}), (std::vector<std::string>{"note:three", "note:two"}));
  const nostr::Event& article = events[2];
  EXPECT_EQ(article.kind, 30023);
  EXPECT_EQ(article.content, "Three *long*");
  EXPECT_EQ(article.tags.front(), (nostr::Tag{"d", "id-three"}));
  EXPECT_EQ(nostr::verifySignature(article, nostr::EventStrings::kNip01).value_or(false), true);
  EXPECT_EQ(events[0].tags.back(), (nostr::Tag{"a", "30023:" + key + ":id-three"}));
  EXPECT_EQ(events[1].tags.back()[0], "proxy");
}

TEST(FeedScheduler, OnlyFeedsNamedForProfilesOrNotesAreKeptFresh) {
  MemoryStore store;
  LiveFeedServer server;
  LiveHarness h(kPolicy, store);
  h.Start();
  std::vector<std::string> keys;
  for (const char* path : {"/notes", "/profile", "/reactions", "/any"}) {
    server.Publish(path, feedOf({"one"}));
    keys.push_back(h.Register(server.Url(path)));
  }
  h.Subscribe({Filter{.kinds = std::vector<int64_t>{1}, .authors = Authors{keys[0]}},
               Filter{.kinds = std::vector<int64_t>{0, 7}, .authors = Authors{keys[1]}},
               Filter{.kinds = std::vector<int64_t>{7}, .authors = Authors{keys[2]}},
               Filter{.authors = Authors{keys[3], std::string(64, 'a')}},
               Filter{.kinds = std::vector<int64_t>{1}}});
  // Without a cached copy the first download comes at once, and only records the items.
  ASSERT_TRUE(eventually([&] { return server.FullAnswers("/any") == 1; }));
  ASSERT_TRUE(eventually([&] { return server.FullAnswers("/notes") == 1; }));
  ASSERT_TRUE(eventually([&] { return server.FullAnswers("/profile") == 1; }));
  EXPECT_EQ(h.live->scheduler()->ScheduledCount(), 3u);
  EXPECT_EQ(server.Requests("/reactions"), 0);
  EXPECT_TRUE(h.Events().empty());
}

TEST(FeedScheduler, BacksOffOnFailuresAndWaitsOutRetryAfter) {
  MemoryStore store;
  LiveFeedServer server;
  const LiveUpdatePolicy policy{.pollMin = seconds(10), .pollMax = seconds(1000)};
  LiveHarness h(policy, store);
  h.Start();
  server.Fail("/busy", 429, {{"Retry-After", "120"}});
  const std::string key = h.Register(server.Url("/busy"));
  h.Subscribe({Filter{.authors = Authors{key}}});
  ASSERT_TRUE(eventually([&] { return server.Requests("/busy") == 1; }));
  ASSERT_TRUE(pollsDone(h, 1));

  struct Step {
    seconds wait;  // after the previous request, until the next one is due
    int status;    // what the server answers from then on
  };
  // 429 with Retry-After 120; then 500s: 10 s doubled per failure in a row.
  server.Fail("/busy", 500);
  const Step steps[] = {{seconds(120), 500}, {seconds(20), 500}, {seconds(40), 500}};
  int asked = 1;
  for (const Step& step : steps) {
    h.clock.Advance(step.wait - seconds(1));
    EXPECT_TRUE(staysFalse([&] { return server.Requests("/busy") > asked; }))
        << "early after " << step.wait.count();
    h.clock.Advance(seconds(1));
    ASSERT_TRUE(eventually([&] { return server.Requests("/busy") == asked + 1; }))
        << "late after " << step.wait.count();
    ASSERT_TRUE(pollsDone(h, asked + 1));
    ++asked;
  }
  // A success ends the back-off: the next poll comes at the normal interval.
  server.Publish("/busy", feedOf({"one"}));
  h.clock.Advance(seconds(80));
  ASSERT_TRUE(eventually([&] { return server.FullAnswers("/busy") == 1; }));
  ASSERT_TRUE(pollsDone(h, 5));
  h.clock.Advance(seconds(10));
  ASSERT_TRUE(eventually([&] { return server.NotModifiedAnswers("/busy") == 1; }));
}

TEST(FeedScheduler, OneSlowHostHoldsAtMostTwoDownloadsAndNoOtherHost) {
  MemoryStore store;
  LiveFeedServer slow, other;
  LiveUpdatePolicy policy = kPolicy;
  policy.concurrency = 8;
  LiveHarness h(policy, store);
  h.Start();
  Authors keys;
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/f" + std::to_string(i);
    slow.Publish(path, feedOf({"one"}));
    keys.push_back(h.Register(slow.Url(path)));
  }
  other.Publish("/other", feedOf({"one"}));
  keys.push_back(h.Register(other.UrlAsLocalhost("/other")));
  slow.Hold();
  h.Subscribe({Filter{.authors = keys}});
  ASSERT_TRUE(eventually([&] { return other.FullAnswers("/other") == 1; }));
  ASSERT_TRUE(eventually([&] { return slow.InFlight() == 2; }));
  slow.Release();
  ASSERT_TRUE(eventually([&] {
    int done = 0;
    for (int i = 0; i < 5; ++i) done += slow.FullAnswers("/f" + std::to_string(i));
    return done == 5;
  }));
  EXPECT_EQ(slow.MostInFlight(), 2);
}

// `url` under another name of the same server: "http://127.0.0.1:P/x" as "http://NAME:P/x".
// libcurl resolves every "*.localhost" name to loopback itself.
std::string underName(const std::string& url, const std::string& name) {
  return "http://" + name + url.substr(url.find(':', 5));
}

TEST(FeedScheduler, ManyNamesOfOneServerShareItsTwoDownloadsOnceItHasAnswered) {
  MemoryStore store;
  LiveFeedServer shared, other("127.0.0.2");
  LiveUpdatePolicy policy = kPolicy;
  policy.concurrency = 8;
  LiveHarness h(policy, store);
  h.Start();
  Authors keys;
  constexpr int kNames = 6;
  for (int i = 0; i < kNames; ++i) {
    const std::string path = "/f" + std::to_string(i);
    shared.Publish(path, feedOf({"one"}));
    keys.push_back(h.Register(underName(shared.Url(path), "n" + std::to_string(i) + ".localhost")));
  }
  other.Publish("/other", feedOf({"one"}));
  keys.push_back(h.Register(other.Url("/other")));
  h.Subscribe({Filter{.authors = keys}});
  // The first downloads teach the scheduler where each name leads.
  ASSERT_TRUE(pollsDone(h, kNames + 1));

  shared.Hold();
  h.clock.Advance(kPolicy.pollMin);
  ASSERT_TRUE(eventually([&] { return other.NotModifiedAnswers("/other") == 1; }));
  ASSERT_TRUE(eventually([&] { return shared.InFlight() == 2; }));
  EXPECT_TRUE(staysFalse([&] { return shared.InFlight() > 2; }));
  shared.Release();
  ASSERT_TRUE(pollsDone(h, 2 * (kNames + 1)));
  for (int i = 0; i < kNames; ++i)
    EXPECT_EQ(shared.NotModifiedAnswers("/f" + std::to_string(i)), 1);
}

// A server that stops answering holds the poll until its deadline; the poll then counts as a
// failure, and the feed backs off as a failing one does.
TEST(FeedScheduler, APollEndedByItsDeadlineBacksOffAsAFailure) {
  MemoryStore store;
  LiveFeedServer server;
  LiveUpdatePolicy policy{.pollMin = seconds(10), .pollMax = seconds(1000)};
  policy.pollDeadline = seconds(1);
  LiveHarness h(policy, store);
  h.Start();
  server.Publish("/stall", feedOf({"one"}));
  const std::string key = h.Register(server.Url("/stall"));
  h.Subscribe({Filter{.authors = Authors{key}}});
  ASSERT_TRUE(pollsDone(h, 1));

  server.Hold();
  // After the first interval, stalls 10 s apart doubled per stall in a row.
  const seconds waits[] = {seconds(10), seconds(10), seconds(20), seconds(40)};
  int asked = 1;
  for (const seconds wait : waits) {
    h.clock.Advance(wait - seconds(1));
    EXPECT_TRUE(staysFalse([&] { return server.Requests("/stall") > asked; }))
        << "early after " << wait.count();
    h.clock.Advance(seconds(1));
    ASSERT_TRUE(eventually([&] { return server.Requests("/stall") == asked + 1; }))
        << "late after " << wait.count();
    ++asked;
    ASSERT_TRUE(pollsDone(h, asked));
  }
  ASSERT_FALSE(h.log.lines().empty());
  EXPECT_NE(h.log.lines().back().find("failed to poll feed"), std::string::npos)
      << h.log.lines().back();
  // Answering again ends the back-off.
  server.Release();
  h.clock.Advance(seconds(80));
  ASSERT_TRUE(pollsDone(h, asked + 1));
  h.clock.Advance(seconds(15));  // an unchanged feed's interval grows by half
  EXPECT_TRUE(pollsDone(h, asked + 2));
}

// Feeds whose last poll failed hold at most half the downloads: servers that stall from their
// first request on, so that their address is never learned, leave the other feeds room.
TEST(FeedScheduler, FailingFeedsHoldAtMostHalfTheDownloads) {
  MemoryStore store;
  LiveFeedServer stalling, victim("127.0.0.2");
  LiveUpdatePolicy policy = kPolicy;
  policy.concurrency = 4;
  policy.pollDeadline = seconds(5);
  LiveHarness h(policy, store);
  h.Start();
  Authors keys;
  std::vector<std::pair<std::string, ScheduleRecord>> records;
  constexpr int kStalling = 4;
  for (int i = 0; i < kStalling; ++i) {
    const std::string path = "/s" + std::to_string(i);
    stalling.Publish(path, feedOf({"one"}));
    keys.push_back(
        h.Register(underName(stalling.Url(path), "s" + std::to_string(i) + ".localhost")));
    ScheduleRecord failed;
    failed.failures = 1;
    records.emplace_back(keys.back(), failed);  // due at once
  }
  auto schedules = openScheduleStore(h.live->registry());
  ASSERT_TRUE(schedules) << schedules.error().message();
  ASSERT_TRUE((*schedules)->SaveAll(records));
  victim.Publish("/victim", feedOf({"one"}));
  keys.push_back(h.Register(victim.Url("/victim")));
  stalling.Hold();
  h.Subscribe({Filter{.authors = keys}});

  auto stalled = [&] {
    int asked = 0;
    for (int i = 0; i < kStalling; ++i) asked += stalling.Requests("/s" + std::to_string(i));
    return asked;
  };
  ASSERT_TRUE(eventually([&] { return victim.FullAnswers("/victim") == 1; }));
  ASSERT_TRUE(eventually([&] { return stalled() == 2; }));
  EXPECT_TRUE(staysFalse([&] { return stalled() > 2; }));
  stalling.Release();
  ASSERT_TRUE(eventually([&] { return stalled() == kStalling; }));
}

// Hub requests that never end are held apart from the polls: within their own budget, two to
// one hub at most, while another hub is answered and every feed is still polled.
class StallingHubs final : public feeds::HttpPoster {
 public:
  explicit StallingHubs(std::string stalled) : stalled_(std::move(stalled)) {}
  nostr::Result<feeds::HttpResponse> PostForm(const std::string& url, const std::string&) override {
    std::unique_lock lock(mu_);
    const std::string host = urlHost(url);
    ++asked_[host];
    most_[host] = std::max(most_[host], ++inFlight_[host]);
    if (host == stalled_)
      open_.wait_for(lock, std::chrono::seconds(20), [this] { return opened_; });
    --inFlight_[host];
    feeds::HttpResponse accepted;
    accepted.status = 202;
    return accepted;
  }
  void Open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    open_.notify_all();
  }
  int Asked(const std::string& host) {
    std::lock_guard lock(mu_);
    return asked_[host];
  }
  int InFlight(const std::string& host) {
    std::lock_guard lock(mu_);
    return inFlight_[host];
  }
  int MostInFlight(const std::string& host) {
    std::lock_guard lock(mu_);
    return most_[host];
  }

 private:
  const std::string stalled_;
  std::mutex mu_;
  std::condition_variable open_;
  bool opened_ = false;
  std::map<std::string, int> asked_, inFlight_, most_;
};

TEST(FeedScheduler, HubRequestsThatStallHoldNoPoll) {
  MemoryStore store;
  LiveFeedServer server;
  StallingHubs hubs("stalled.example");
  LiveUpdatePolicy policy = kPolicy;
  policy.concurrency = 2;
  policy.publicUrl = "https://relay.example";
  LiveHarness h(policy, store, &hubs);
  h.Start();
  Authors keys;
  constexpr int kHubbed = 10;
  for (int i = 0; i < kHubbed + 2; ++i) {
    const std::string path = "/f" + std::to_string(i);
    LiveFeed feed = feedOf({"one"});
    const char* hub = i < kHubbed ? "http://stalled.example/hub" : "http://calm.example/hub";
    if (i <= kHubbed)
      feed.extraChannelXml = std::string("<atom:link rel=\"hub\" href=\"") + hub + "\"/>";
    server.Publish(path, feed);
    keys.push_back(h.Register(underName(server.Url(path), "n" + std::to_string(i) + ".localhost")));
  }
  h.Subscribe({Filter{.authors = keys}});
  // Every feed polled (two pollers), the calm hub asked, the stalled one two at a time.
  ASSERT_TRUE(pollsDone(h, kHubbed + 2));
  ASSERT_TRUE(eventually([&] { return hubs.Asked("calm.example") == 1; }));
  ASSERT_TRUE(eventually([&] { return hubs.InFlight("stalled.example") == 2; }));
  EXPECT_TRUE(staysFalse([&] { return hubs.Asked("stalled.example") > 2; }));
  // Polls go on while the hub holds its requests.
  h.clock.Advance(kPolicy.pollMin);
  ASSERT_TRUE(pollsDone(h, 2 * (kHubbed + 2)));
  hubs.Open();
  // Each feed asked once, and the two held ones again after the second poll (unverified).
  ASSERT_TRUE(eventually([&] { return hubs.Asked("stalled.example") == kHubbed + 2; }))
      << hubs.Asked("stalled.example");
  EXPECT_EQ(hubs.MostInFlight("stalled.example"), 2);
}

TEST(FeedScheduler, ARestartKeepsValidatorsAndSendsNothingOld) {
  MemoryStore store;
  LiveFeedServer server;
  server.Publish("/a", feedOf({"two", "one"}));
  const std::string url = server.Url("/a");
  std::string key;
  {
    LiveHarness first(kPolicy, store);
    first.Start();
    key = first.Register(url);
    first.Subscribe({Filter{.authors = Authors{key}}});
    ASSERT_TRUE(eventually([&] { return server.FullAnswers("/a") == 1; }));
    ASSERT_TRUE(pollsDone(first, 1));
  }
  server.Publish("/a", feedOf({"two", "one"}));  // the same items, new validators
  LiveHarness second(kPolicy, store);
  second.Subscribe({Filter{.authors = Authors{key}}});
  second.Start();
  ASSERT_TRUE(eventually([&] { return second.live->scheduler()->ScheduledCount() == 1; }));
  // Due when the first run said, not at once.
  EXPECT_TRUE(staysFalse([&] { return server.Requests("/a") > 1; }));
  second.clock.Advance(kPolicy.pollMin);
  ASSERT_TRUE(eventually([&] { return server.Requests("/a") == 2; }));
  ASSERT_TRUE(pollsDone(second, 1));
  EXPECT_EQ(server.LastValidatorsSent("/a").first, "\"v1\"");
  // The items the first run recorded are not sent; a new one is.
  server.Publish("/a", feedOf({"three", "two", "one"}));
  second.clock.Advance(kPolicy.pollMax);
  ASSERT_TRUE(second.EventsReach(1));
  EXPECT_TRUE(staysFalse([&] { return second.Events().size() > 1; }));
  EXPECT_EQ(contents(second.Events()), std::vector<std::string>{"note:**three**"});
}

TEST(FeedScheduler, OnlyTheLeaseHolderPollsAndATakeoverSendsOnlyWhatIsNew) {
  MemoryStore store;
  LiveFeedServer server;
  server.Publish("/a", feedOf({"two", "one"}));
  HandLeases leases;
  LiveHarness h(kPolicy, store, nullptr, &EventPolicy::Of(EventMode::kClassic), &leases);
  h.Start();
  const std::string url = server.Url("/a");
  const std::string key = h.Register(url);
  ASSERT_TRUE(h.parser.parseFeed(url));
  const std::string unknown(64, 'c');
  h.Subscribe({Filter{.authors = Authors{key, unknown}}});

  // Leased elsewhere: named here, but never polled. An author that is no feed is never leased.
  ASSERT_TRUE(eventually([&] { return leases.Asked(key); }));
  EXPECT_FALSE(leases.Asked(unknown));
  h.clock.Advance(kPolicy.pollMax);
  EXPECT_TRUE(staysFalse([&] { return server.Requests("/a") > 1; }));
  EXPECT_EQ(h.live->scheduler()->ScheduledCount(), 0u);

  // Ours from the next refresh on: polled (the cached copy has expired meanwhile, so the first
  // download only records the items), and a new item sent once.
  leases.Grant(key);
  h.clock.Advance(seconds(1));
  ASSERT_TRUE(pollsDone(h, 1));
  EXPECT_EQ(h.live->scheduler()->ScheduledCount(), 1u);
  server.Publish("/a", feedOf({"three", "two", "one"}));
  h.clock.Advance(kPolicy.pollMax);
  ASSERT_TRUE(h.EventsReach(1));
  ASSERT_TRUE(pollsDone(h, 2));

  // Taken over by another instance: dropped at the next refresh and no longer polled.
  leases.Revoke(key);
  h.clock.Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->ScheduledCount() == 0; }));
  const int asked = server.Requests("/a");
  server.Publish("/a", feedOf({"four", "three", "two", "one"}));
  h.clock.Advance(kPolicy.pollMax);
  EXPECT_TRUE(staysFalse([&] { return server.Requests("/a") > asked; }));

  // Back again: it starts from the stored record, so only the item not sent before goes out.
  leases.Grant(key);
  h.clock.Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->ScheduledCount() == 1; }));
  h.clock.Advance(kPolicy.pollMax);
  ASSERT_TRUE(h.EventsReach(2));
  EXPECT_TRUE(staysFalse([&] { return h.Events().size() > 2; }));
  EXPECT_EQ(contents(h.Events()), (std::vector<std::string>{"note:**three**", "note:**four**"}));

  // No subscription names it any more: the lease is given up.
  h.Subscribe({});
  EXPECT_TRUE(eventually([&] { return leases.Released(key); }));
}

TEST(FeedScheduler, HostsAreComparedWithoutPortCaseOrUser) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"http://Example.COM:8080/feed", "example.com"},
      {"https://user:pw@host/x", "host"},
      {"http://[::1]:80/", "[::1]"},
      {"http://h?q=a/b", "h"},
      {"no scheme", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(urlHost(c.url), c.host) << c.url;
}

// Records stored by another build or damaged may hold any number: the feeds are read as due at
// once (a time long past) or within POLL_MAX (one beyond), and poll on at sane intervals.
TEST(FeedScheduler, StoredRecordsWithExtremeNumbersAreReadClamped) {
  MemoryStore store;
  LiveFeedServer server;
  server.Publish("/past", feedOf({"one"}));
  server.Publish("/future", feedOf({"one"}));
  server.Fail("/future", 503, {{"Retry-After", "9223372036854775807"}});
  LiveHarness h(kPolicy, store);
  h.Start();
  const std::string past = h.Register(server.Url("/past"));
  const std::string future = h.Register(server.Url("/future"));
  ScheduleRecord least, most;
  least.dueAt = std::numeric_limits<int64_t>::min();
  least.intervalSeconds = std::numeric_limits<int64_t>::min();
  least.failures = std::numeric_limits<int32_t>::min();
  most.dueAt = std::numeric_limits<int64_t>::max();
  most.intervalSeconds = std::numeric_limits<int64_t>::max();
  most.failures = std::numeric_limits<int32_t>::max();
  auto schedules = openScheduleStore(h.live->registry());
  ASSERT_TRUE(schedules) << schedules.error().message();
  ASSERT_TRUE((*schedules)->SaveAll({{past, least}, {future, most}}));

  h.Subscribe({Filter{.authors = Authors{past, future}}});
  ASSERT_TRUE(pollsDone(h, 1));
  EXPECT_EQ(server.Requests("/past"), 1);
  EXPECT_TRUE(staysFalse([&] { return server.Requests("/future") > 0; }));
  h.clock.Advance(kPolicy.pollMax);
  ASSERT_TRUE(eventually([&] { return server.Requests("/future") == 1; }));
  ASSERT_TRUE(pollsDone(h, 3));
  EXPECT_EQ(server.Requests("/past"), 2);
  // The failure's Retry-After is waited out only up to POLL_MAX.
  h.clock.Advance(kPolicy.pollMax - seconds(1));
  ASSERT_TRUE(pollsDone(h, 4));
  EXPECT_TRUE(staysFalse([&] { return server.Requests("/future") > 1; }));
  h.clock.Advance(seconds(1));
  EXPECT_TRUE(eventually([&] { return server.Requests("/future") == 2; }));
}

}  // namespace
}  // namespace bridge
