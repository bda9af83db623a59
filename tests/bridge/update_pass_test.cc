#include "bridge/live/update_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/event_parts.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace bridge {
namespace {

using nostr::Filter;
using nostr::Timestamp;
using Kinds = std::vector<int64_t>;
using Authors = std::vector<std::string>;

constexpr char kUrl[] = "https://blog.example/feed.xml";

// Title and link are made from the time, so 300 gives "t300" and items with different times never
// share a link.
feeds::FeedItem item(int64_t at) {
  return feeds::FeedItem{.Title = "t" + std::to_string(at),
                         .Link = "https://blog.example/" + std::to_string(at),
                         .PublishedAt = Timestamp::FromUnix(at)};
}

// Keeps the items in the order given, because what a pass sends depends on that order.
feeds::Feed feedWith(std::vector<int64_t> times) {
  feeds::Feed feed{.Title = "Blog", .PublishedAt = Timestamp::FromUnix(10)};
  for (int64_t at : times) feed.Items.push_back(item(at));
  return feed;
}

class UpdatePass : public testing::Test {
 protected:
  UpdatePass()
      : key(*nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, kUrl))) {
    EXPECT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
  }

  // Runs one pass over `filters`; the notes in the order taken.
  std::vector<nostr::Event> pass() { return h.Pass(filters); }

  std::vector<int64_t> times(const std::vector<nostr::Event>& events) {
    std::vector<int64_t> out;
    for (const nostr::Event& e : events) {
      EXPECT_EQ(e.kind, 1);
      EXPECT_EQ(e.pubkey, key);
      auto valid = nostr::verifySignature(e, nostr::EventStrings::kClassic);
      EXPECT_TRUE(valid && *valid);
      out.push_back(e.created_at.Unix());
    }
    return out;
  }

  std::vector<Filter> filters;
  bridge_test::EventParts h;
  const std::string key;
};

TEST_F(UpdatePass, SendsOnlyNotesNewerThanEverythingSentBefore) {
  struct Case {
    const char* name;
    std::vector<int64_t> items;
    std::optional<int64_t> lastEmitted;
    std::vector<Filter> filters;
    std::vector<int64_t> sent;
  };
  const Case cases[] = {
      {"newest first, never emitted", {300, 200, 100}, std::nullopt, {{}}, {300}},
      {"oldest first, never emitted", {100, 200, 300}, std::nullopt, {{}}, {100, 200, 300}},
      {"last emitted 0 is like none", {100, 200}, 0, {{}}, {100, 200}},
      {"only later than the mark", {100, 200, 300, 250}, 200, {{}}, {300}},
      {"nothing newer", {100, 200}, 200, {{}}, {}},
      {"kinds with 1", {100}, std::nullopt, {{.kinds = Kinds{0, 1}}}, {100}},
      {"kinds 0 only", {100}, std::nullopt, {{.kinds = Kinds{0}}}, {}},
      {"kinds empty", {100}, std::nullopt, {{.kinds = Kinds{}}}, {}},
      {"two filters, one feed", {100, 200}, std::nullopt, {{}, {.kinds = Kinds{1}}}, {100, 200}},
      {"no filters", {100}, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    bridge_test::EventParts fresh;
    std::vector<Filter> withAuthors = c.filters;
    for (Filter& f : withAuthors) f.authors = Authors{key};
    fresh.feeds.Add(kUrl, feedWith(c.items));
    ASSERT_TRUE(fresh.registry->Set(key, encodeEntity(Entity{"", kUrl})));
    if (c.lastEmitted) fresh.lastEmitted.Set(kUrl, *c.lastEmitted);

    std::vector<int64_t> sent;
    for (const nostr::Event& event : fresh.Pass(withAuthors)) {
      EXPECT_EQ(event.kind, 1) << c.name;
      auto valid = nostr::verifySignature(event, nostr::EventStrings::kClassic);
      EXPECT_TRUE(valid && *valid) << c.name;
      sent.push_back(event.created_at.Unix());
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    if (!c.sent.empty()) {
      EXPECT_EQ(fresh.lastEmitted.Get(kUrl), c.sent.back()) << c.name;
    }
    const std::vector<std::string> lines = fresh.log.lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines[0],
              "checking for updates; " + std::to_string(c.filters.size()) + " filters active")
        << c.name;
  }
}

// With articles, each newer item's note is followed by its article, also for a filter that
// asks for articles only; an item without content has a note alone.
TEST(UpdatePassArticles, EachNewerNoteIsFollowedByItsArticle) {
  const std::string key = *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, kUrl));
  for (const Kinds& kinds : {Kinds{1}, Kinds{30023}}) {
    bridge_test::EventParts h({.events = &EventPolicy::Of(EventMode::kNip01, true)});
    feeds::Feed feed = feedWith({100, 200, 300});
    feed.Items[0].Content = "<p>one</p>";
    feed.Items[2].Content = "<p>three</p>";
    h.feeds.Add(kUrl, feed);
    ASSERT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
    h.lastEmitted.Set(kUrl, 100);
    std::vector<std::string> sent;
    for (const nostr::Event& event : h.Pass({{.kinds = kinds, .authors = Authors{key}}})) {
      auto valid = nostr::verifySignature(event, nostr::EventStrings::kNip01);
      EXPECT_TRUE(valid && *valid);
      sent.push_back(std::to_string(event.kind) + "@" + std::to_string(event.created_at.Unix()));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"1@200", "1@300", "30023@300"})) << kinds[0];
    EXPECT_EQ(h.lastEmitted.Get(kUrl), 300);
  }
}

TEST_F(UpdatePass, AfterAQueryOnlyLaterItemsAreSent) {
  h.feeds.Add(kUrl, feedWith({100, 300, 200}));
  Filter filter{.kinds = Kinds{1}, .authors = Authors{key}};
  ASSERT_EQ(h.queries().QueryEvents(filter)->size(), 3u);
  h.feeds.Add(kUrl, feedWith({100, 300, 200, 400, 350, 500}));
  filters = {filter};
  EXPECT_EQ(times(pass()), (std::vector<int64_t>{400, 500}));
}

TEST_F(UpdatePass, FiltersWithoutAuthorsOrRecordsSendNothing) {
  h.feeds.Add(kUrl, feedWith({100}));
  const std::string corrupt(64, 'c');
  ASSERT_TRUE(h.registry->Set(corrupt, "[]"));
  filters = {Filter{}, Filter{.authors = Authors{}},
             Filter{.authors = Authors{std::string(64, 'e'), corrupt}}};
  EXPECT_TRUE(pass().empty());
  const std::vector<std::string> lines = h.log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "checking for updates; 3 filters active");
  EXPECT_EQ(lines[1].rfind("got invalid json from db at key " + corrupt + ": ", 0), 0u);
}

TEST_F(UpdatePass, AFeedThatFailsIsLoggedAndTheOthersGoOn) {
  const std::string other = *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, "x"));
  ASSERT_TRUE(h.registry->Set(other, encodeEntity(Entity{"", "https://down.example/"})));
  h.feeds.Add(kUrl, feedWith({100}));
  filters = {Filter{.authors = Authors{other, key}}};
  EXPECT_EQ(times(pass()), std::vector<int64_t>{100});
  EXPECT_EQ(h.log.lines().back(),
            "failed to parse feed at url \"https://down.example/\": http error: 404 Not Found");
}

TEST(UpdateTask, RunsOnceAfterItsDelay) {
  // Atomic because the callback runs on the relay's task thread, and declared before `h` so that
  // it outlives that thread.
  std::atomic<int> asked{0};
  bridge_test::RelayHarness h(RelaySettings{
      .updateDelay = std::chrono::milliseconds(20),
      .listeningFilters =
          [&asked] {
            ++asked;
            return std::vector<Filter>{};
          },
  });
  // The pass logs its line and ends; wait for it, bounded.
  (void)tavrin_test::eventually([&] { return !h.log.lines().empty(); }, std::chrono::seconds(5));
  ASSERT_EQ(h.log.lines(), std::vector<std::string>{"checking for updates; 0 filters active"});
  EXPECT_EQ(asked.load(), 1);
}

// The notes of the relay's pass go into the queue the framework takes from.
TEST(UpdateTask, PutsItsNotesIntoTheQueueTheFrameworkTakes) {
  const std::string key = *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, kUrl));
  tavrin_test::FakeClock clock;
  RelaySettings settings{
      .listeningFilters = [key] { return std::vector<Filter>{{.authors = Authors{key}}}; }};
  settings.clock = &clock;
  settings.updateDelay = std::chrono::seconds(1200);
  bridge_test::RelayHarness h(std::move(settings));
  h.feeds.Add(kUrl, feedWith({100}));
  ASSERT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
  std::optional<nostr::Event> taken;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    taken = h.relay->InjectEvents().Take();
    done = true;
  });
  clock.Advance(std::chrono::seconds(1200));
  (void)tavrin_test::eventually([&] { return done.load(); }, std::chrono::seconds(10));
  h.relay->InjectEvents().Close();  // bounds the wait when nothing came
  taker.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, 1);
  EXPECT_EQ(taken->created_at.Unix(), 100);
}

bool logShowsWithin(const bridge_test::RecordingLog& log, std::chrono::milliseconds wait) {
  return tavrin_test::eventually([&] { return !log.lines().empty(); }, wait);
}

// The delay follows the fake clock while the waits below use real time: at 1199 of 1200 seconds
// nothing may be logged, and one second more releases the pass.
TEST(UpdateTask, PassComesTwentyMinutesAfterInitByTheClock) {
  tavrin_test::FakeClock clock;
  RelaySettings settings{.listeningFilters = [] { return std::vector<Filter>{}; }};
  settings.clock = &clock;
  settings.updateDelay = std::chrono::seconds(1200);
  bridge_test::RelayHarness h(std::move(settings));
  clock.Advance(std::chrono::seconds(1199));
  // Proves an absence, so it always costs the full 200 ms; the later wait ends as soon as a line
  // appears.
  EXPECT_FALSE(logShowsWithin(h.log, std::chrono::milliseconds(200)));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(logShowsWithin(h.log, std::chrono::seconds(10)));
  EXPECT_EQ(h.log.lines(), std::vector<std::string>{"checking for updates; 0 filters active"});
}

TEST(UpdateTask, DestroyingTheRelayStopsAWaitingOrBlockedTask) {
  // A long delay: the destructor must not wait for it.
  { bridge_test::RelayHarness waiting; }
  // A pass blocked on a put with no taker: closing the queue releases it.
  {
    const std::string url = "https://blog.example/feed.xml";
    const std::string key = *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, url));
    bridge_test::RelayHarness h(RelaySettings{
        .updateDelay = std::chrono::milliseconds(50),
        .listeningFilters = [key] { return std::vector<Filter>{{.authors = Authors{key}}}; },
    });
    h.feeds.Add(url, feedWith({100, 200}));
    ASSERT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", url})));
    (void)tavrin_test::eventually([&] { return !h.log.lines().empty(); }, std::chrono::seconds(5));
    ASSERT_FALSE(h.log.lines().empty());
  }
}

}  // namespace
}  // namespace bridge
