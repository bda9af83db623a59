// The differences between EVENT_MODE=classic and EVENT_MODE=nip01, one row per rule: each row
// shows what classic gives (today's bytes, unchanged) and what nip01 gives instead.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bridge/core/entity.h"
#include "bridge/core/event_policy.h"
#include "bridge/core/feed_keys.h"
#include "feeds/date_reader.h"
#include "nostr/event.h"
#include "tests/bridge/bridge_fakes.h"

namespace bridge {
namespace {

using nostr::Timestamp;

constexpr char kUrl[] = "https://blog.example/feed.xml";

// Gives the item a title, a link and a fixed time, so that its note's created_at is known in
// advance.
feeds::FeedItem dated(std::string title, int64_t at) {
  return {.Title = std::move(title), .Link = "L", .PublishedAt = Timestamp::FromUnix(at)};
}

// A relay in one mode with one registered feed.
struct Mode {
  explicit Mode(EventMode mode, feeds::Feed feed)
      : policy(EventPolicy::Of(mode)),
        h(RelaySettings{.events = &policy}),
        key(*nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, kUrl))) {
    h.feeds.Add(kUrl, std::move(feed));
    EXPECT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
  }
  std::vector<nostr::Event> query(nostr::Filter filter) {
    filter.authors = std::vector<std::string>{key};
    return h.relay->Storage().QueryEvents(filter).value_or(std::vector<nostr::Event>{});
  }
  const EventPolicy& policy;
  bridge_test::RelayHarness h;
  std::string key;
};

// Writes events as kind@created_at in the order received, such as "0@1000 1@2000", so one string
// comparison covers selection, times and order. No events give an empty string.
std::string shape(const std::vector<nostr::Event>& events) {
  std::string out;
  for (const nostr::Event& e : events) {
    out += (out.empty() ? "" : " ") + std::to_string(e.kind) + "@" +
           std::to_string(e.created_at.Unix());
  }
  return out;
}

struct Row {
  const char* rule;
  feeds::Feed feed;
  // Takes the Mode by mutable reference because one row replaces its relay.
  std::function<std::string(Mode&)> output;
  std::string classic;
  std::string nip01;
};

TEST(EventModes, EachRuleDiffersAsDocumented) {
  const feeds::Feed ordered{.Title = "B",
                            .PublishedAt = Timestamp::FromUnix(1000),
                            .Items = {dated("a", 2000), dated("b", 3000), dated("c", 1500)}};
  const Row rows[] = {
      {"strings: the serialisation of a note with a no-break space and a line feed",
       {.PublishedAt = Timestamp::FromUnix(1),
        .Items = {{.Description = "a\xC2\xA0"
                                  "b",
                   .Link = "L",
                   .PublishedAt = Timestamp::FromUnix(1)}}},
       [](Mode& m) {
         nostr::Event note = m.query({.kinds = std::vector<int64_t>{1}}).at(0);
         std::string s = nostr::serializeEvent(note, m.policy.strings);
         return s.substr(s.find(",["));
       },
       R"(,[],"a\u00a0b\n\nL"])",
       ",[[\"proxy\",\"https://blog.example/feed.xml#L\",\"rss\"]],\"a\xC2\xA0"
       "b\\n\\nhttps://blog.example/L\"]"},
      {"strings: a cut through a multi-byte character",
       {.Items = {{.Description = std::string(248, 'x') + "\xE2\x9C\x93",
                   .Link = "L",
                   .PublishedAt = Timestamp::FromUnix(1)}}},
       [](Mode& m) {
         const std::string c = m.query({.kinds = std::vector<int64_t>{1}}).at(0).content;
         return c.substr(246);
       },
       "xx\xE2\xE2\x80\xA6\n\nL",
       "xx\xE2\x9C\x93\n\nhttps://blog.example/L"},
      {"stable times: an undated item's created_at on two queries and after a restart",
       {.Items = {{.Title = "undated", .Link = "L"}}},
       [](Mode& m) {
         const auto first = m.query({.kinds = std::vector<int64_t>{1}}).at(0).created_at;
         const auto second = m.query({.kinds = std::vector<int64_t>{1}}).at(0).created_at;
         auto settings = RelaySettings{.secret = bridge_test::kSecret,
                                       .feeds = &m.h.feeds,
                                       .discovery = &m.h.discovery,
                                       .log = &m.h.log,
                                       .events = &m.policy};
         settings.registry = m.h.registry.get();  // the same records, reopened parts
         m.h.relay.reset();
         m.h.relay = std::make_unique<FeedRelay>(settings);
         EXPECT_TRUE(m.h.relay->Init());
         const auto restarted = m.query({.kinds = std::vector<int64_t>{1}}).at(0).created_at;
         return std::string(first == second ? "same" : "moves") + ", " +
                (first == restarted ? "same" : "moves");
       },
       "moves, moves",
       "same, same"},
      {"notes: title, references, markup, content fallback",
       {.Items = {{.Title = "<b>Fish</b> &amp; chips",
                   .Content = "<p>Full</p>",
                   .Link = "L",
                   .PublishedAt = Timestamp::FromUnix(1)}}},
       [](Mode& m) { return m.query({.kinds = std::vector<int64_t>{1}}).at(0).content; },
       "**<b>Fish</b> &amp; chips**\n\n\n\nL",
       "Fish & chips\n\nFull\n\nhttps://blog.example/L"},
      {"notes: the profile gains the website",
       {.Title = "T", .Link = "https://blog.example/", .PublishedAt = Timestamp::FromUnix(1)},
       [](Mode& m) { return m.query({.kinds = std::vector<int64_t>{0}}).at(0).content; },
       R"({"about":"\n\nhttps://blog.example/","name":"T"})",
       R"({"about":"","name":"T","website":"https://blog.example/","bot":true})"},
      {"queries: order", ordered, [](Mode& m) { return shape(m.query({})); },
       "0@1000 1@2000 1@3000 1@1500", "1@3000 1@2000 1@1500 0@1000"},
      {"queries: since later than the profile", ordered,
       [](Mode& m) { return shape(m.query({.since = Timestamp::FromUnix(1600)})); }, "",
       "1@3000 1@2000"},
      {"zones: PST where the server's zone lacks it",
       {},
       [](Mode& m) {
         // Read as if the server's zone were UTC, whatever the zone of the test machine.
         auto at = feeds::parseFeedDateInLocalZone("Wed, 02 Oct 2002 08:00:00 PST", "Etc/UTC",
                                                   m.policy.reading.dates);
         return std::to_string(at->Unix());
       },
       "1033545600",
       "1033574400"},
      {"OK: a deletion request without \"e\" tags is answered",
       {},
       [](Mode& m) { return m.h.relay->Rules().answerEveryEvent ? "answered" : "no answer"; },
       "no answer",
       "answered"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    Mode classic(EventMode::kClassic, row.feed);
    EXPECT_EQ(row.output(classic), row.classic);
    Mode nip01(EventMode::kNip01, row.feed);
    EXPECT_EQ(row.output(nip01), row.nip01);
  }
}

}  // namespace
}  // namespace bridge
