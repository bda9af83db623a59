// Publishing to one relay over a fake connection and a clock moved by hand: what is sent, how
// each OK is read, NIP-42, lost connections, back-off and the bound on held events.
#include "bridge/publish/publish_target.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "bridge/publish/publish_settings.h"
#include "nostr/json_reader.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/fake_clock.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kAuthKey[] = "0000000000000000000000000000000000000000000000000000000000000003";

// One feed key per letter; each feed's events are made and signed here.
std::string feedKey(char letter) { return std::string(64, letter); }

nostr::Event signedNote(const std::string& feed, int n, std::size_t contentBytes = 10) {
  nostr::Event event;
  event.pubkey = feed;
  event.created_at = nostr::Timestamp::FromUnix(1'700'000'000 + n);
  event.kind = 1;
  event.content = std::string(contentBytes, 'x') + std::to_string(n);
  event.id = nostr::eventId(event, nostr::EventStrings::kNip01);
  event.sig = std::string(128, '0');
  return event;
}

// What the target's connection did, kept by the test while the target owns the connection.
struct Wire {
  std::vector<std::string> sent;     // every message, in order
  std::deque<std::string> incoming;  // what the relay says next
  bool broken = false;               // the connection is gone
  bool challengeOnOpen = false;      // the relay sends AUTH as soon as one connects
  int opens = 0;
  bool refuseOpen = false;

  // The [type, event] messages of `type` sent so far.
  std::vector<std::string> ids(std::string_view type) const {
    std::vector<std::string> out;
    for (const std::string& message : sent) {
      auto elements = nostr::parseArrayElements(message);
      if (!elements || nostr::parseJsonString((*elements)[0]) != type) continue;
      const std::string_view text = (*elements)[1];
      const std::size_t at = text.find("\"id\":\"");
      out.push_back(std::string(text.substr(at + 6, 64)));
    }
    return out;
  }
  void answer(const std::string& id, bool accepted, const std::string& reason = "") {
    incoming.push_back("[\"OK\",\"" + id + "\"," + (accepted ? "true" : "false") + ",\"" + reason +
                       "\"]");
  }
};

class FakeConnection final : public RelayConnection {
 public:
  explicit FakeConnection(Wire& wire) : wire_(wire) {}
  nostr::Status Send(std::string_view text) override {
    if (wire_.broken) return nostr::Fail("gone");
    wire_.sent.emplace_back(text);
    return {};
  }
  nostr::Result<std::optional<std::string>> Receive(milliseconds) override {
    if (wire_.broken) return nostr::Fail("gone");
    if (wire_.incoming.empty()) return std::optional<std::string>();
    std::string message = std::move(wire_.incoming.front());
    wire_.incoming.pop_front();
    return message;
  }

 private:
  Wire& wire_;
};

class FakeDialer final : public RelayDialer {
 public:
  explicit FakeDialer(Wire& wire) : wire_(wire) {}
  nostr::Result<std::unique_ptr<RelayConnection>> Open(const RelayUrl&, std::stop_token) override {
    ++wire_.opens;
    if (wire_.refuseOpen) return nostr::Fail("connection refused");
    wire_.broken = false;
    if (wire_.challengeOnOpen) wire_.incoming.push_back("[\"AUTH\",\"challenge-1\"]");
    return std::make_unique<FakeConnection>(wire_);
  }

 private:
  Wire& wire_;
};

// Each feed is published as `perFeed` notes; counts how often it was rebuilt.
class FakeSource final : public PublishSource {
 public:
  std::vector<nostr::Event> FeedEvents(const std::string& feed) override {
    ++built[feed];
    std::vector<nostr::Event> events;
    for (int i = 0; i < perFeed; ++i) events.push_back(signedNote(feed, i));
    return events;
  }
  int perFeed = 3;
  std::map<std::string, int> built;
};

class PublishTargetTest : public ::testing::Test {
 protected:
  PublishTarget& target(PublishLimits limits = {}) {
    target_ = std::make_unique<PublishTarget>(PublishTargetParts{
        .url = *parseRelayUrl("ws://127.0.0.1:1"),
        .dialer = dialer_,
        .source = source,
        .authKey = kAuthKey,
        .strings = nostr::EventStrings::kNip01,
        .clock = clock,
        .log = log,
        .limits = limits,
        .published = [this](const std::string& feed) { published.push_back(feed); },
    });
    return *target_;
  }
  // Turns of the loop until nothing changes on the wire.
  void settle(PublishTarget& t) {
    for (int i = 0; i < 20; ++i) t.Step();
  }

  Wire wire;
  FakeDialer dialer_{wire};
  FakeSource source;
  tavrin_test::FakeClock clock;
  bridge_test::RecordingLog log;
  std::vector<std::string> published;  // the feeds the target has had whole, in order
  std::unique_ptr<PublishTarget> target_;
};

TEST_F(PublishTargetTest, AFeedGoesWholeAndEachAcceptedEventIsCounted) {
  PublishTarget& t = target();
  t.PushFeed(feedKey('a'));
  t.PushFeed(feedKey('a'));  // queued once
  settle(t);
  const auto ids = wire.ids("EVENT");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(t.sent(), 3u);
  EXPECT_EQ(t.queued(), 3u);  // sent, not yet answered
  wire.answer(ids[0], true);
  wire.answer(ids[1], false, "blocked: not this one");
  settle(t);
  EXPECT_TRUE(published.empty()) << "one event is still unanswered";
  wire.answer(ids[2], true);
  settle(t);
  EXPECT_EQ(published, std::vector<std::string>{feedKey('a')});
  EXPECT_EQ(t.accepted(), 2u);
  EXPECT_EQ(t.queued(), 0u);
  EXPECT_EQ(source.built[feedKey('a')], 1);
  EXPECT_EQ(wire.opens, 1);
}

TEST_F(PublishTargetTest, EachRefusalIsReadByItsPrefix) {
  struct Case {
    const char* reason;
    bool resent;    // the event goes again (once the target may send again)
    bool rejected;  // counted as refused for good
  };
  const Case cases[] = {
      {"duplicate: have it", false, false},
      {"rate-limited: slow down", true, false},
      {"auth-required: who are you", true, false},
      {"blocked: not here", false, true},
      {"invalid: bad id", false, true},
      {"error: disk full", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    wire = Wire{};
    source.perFeed = 1;
    PublishTarget& t = target();
    t.PushFeed(feedKey('a'));
    settle(t);
    ASSERT_EQ(wire.ids("EVENT").size(), 1u);
    wire.answer(wire.ids("EVENT")[0], false, c.reason);
    settle(t);
    clock.Advance(seconds(10));  // past any gap or back-off
    settle(t);
    EXPECT_EQ(wire.ids("EVENT").size(), c.resent ? 2u : 1u);
    EXPECT_EQ(t.rejected(), c.rejected ? 1u : 0u);
    EXPECT_EQ(t.accepted(), std::string_view(c.reason).starts_with("duplicate:") ? 1u : 0u);
  }
}

TEST_F(PublishTargetTest, RateLimitedWidensTheGapBetweenSendsUntilAccepted) {
  PublishLimits limits;
  limits.retryMin = seconds(1);
  PublishTarget& t = target(limits);
  source.perFeed = 2;
  t.PushFeed(feedKey('a'));
  settle(t);
  auto ids = wire.ids("EVENT");
  ASSERT_EQ(ids.size(), 2u);
  wire.answer(ids[0], false, "rate-limited: too fast");
  settle(t);
  EXPECT_EQ(wire.ids("EVENT").size(), 2u) << "sent again before the gap passed";
  clock.Advance(milliseconds(1001));
  settle(t);
  ASSERT_EQ(wire.ids("EVENT").size(), 3u);
  EXPECT_EQ(wire.ids("EVENT")[2], ids[0]);
  wire.answer(ids[0], false, "rate-limited: still too fast");
  settle(t);
  clock.Advance(milliseconds(1001));
  settle(t);
  EXPECT_EQ(wire.ids("EVENT").size(), 3u) << "the gap doubles";
  clock.Advance(milliseconds(1000));
  settle(t);
  EXPECT_EQ(wire.ids("EVENT").size(), 4u);
}

TEST_F(PublishTargetTest, RefusalsOfOneFeedAreLoggedOnce) {
  PublishTarget& t = target();
  t.PushFeed(feedKey('a'));
  t.PushFeed(feedKey('b'));
  settle(t);
  for (const std::string& id : wire.ids("EVENT")) wire.answer(id, false, "blocked: go away");
  settle(t);
  EXPECT_EQ(t.rejected(), 6u);
  int lines = 0;
  for (const std::string& line : log.lines())
    lines += line.find("refused an event") != std::string::npos;
  EXPECT_EQ(lines, 2);
}

TEST_F(PublishTargetTest, AChallengeIsAnsweredWithASignedAuthBeforeAnyEvent) {
  wire.challengeOnOpen = true;
  PublishTarget& t = target();
  t.PushFeed(feedKey('a'));
  settle(t);
  // The first turn may send before the challenge is read; the relay refuses those.
  const auto early = wire.ids("EVENT");
  for (const std::string& id : early) wire.answer(id, false, "auth-required: authenticate");
  const auto auth = wire.ids("AUTH");
  ASSERT_EQ(auth.size(), 1u);
  // The AUTH event: kind 22242 with the relay and the challenge, signed by the AUTH key.
  std::string authMessage;
  for (const std::string& m : wire.sent) {
    if (m.starts_with("[\"AUTH\"")) authMessage = m;
  }
  EXPECT_NE(authMessage.find("\"kind\":22242"), std::string::npos);
  EXPECT_NE(authMessage.find("[\"relay\",\"ws://127.0.0.1:1\"]"), std::string::npos);
  EXPECT_NE(authMessage.find("[\"challenge\",\"challenge-1\"]"), std::string::npos);
  EXPECT_NE(authMessage.find(*nostr::publicKeyOf(kAuthKey)), std::string::npos);
  settle(t);
  const std::size_t beforeOk = wire.ids("EVENT").size();
  EXPECT_EQ(beforeOk, early.size()) << "nothing more is sent while AUTH waits";
  wire.answer(auth[0], true);
  settle(t);
  clock.Advance(seconds(2));
  settle(t);
  for (const std::string& id : wire.ids("EVENT")) wire.answer(id, true);
  settle(t);
  EXPECT_EQ(t.accepted(), 3u);
  EXPECT_EQ(t.queued(), 0u);
}

TEST_F(PublishTargetTest, AFeedIsPublishedOnlyOnceEveryEventOfItIsAnsweredOverReconnections) {
  PublishTarget& t = target();
  t.PushFeed(feedKey('a'));
  t.PushEvent(signedNote(feedKey('b'), 9));  // a single event makes no feed published
  settle(t);
  auto ids = wire.ids("EVENT");
  ASSERT_EQ(ids.size(), 4u);
  wire.answer(ids[0], true);
  wire.answer(ids[3], true);
  settle(t);
  wire.broken = true;
  settle(t);
  clock.Advance(seconds(1));
  settle(t);
  ids = wire.ids("EVENT");
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_TRUE(published.empty());
  wire.answer(ids[4], true);
  wire.answer(ids[5], true);
  settle(t);
  EXPECT_EQ(published, std::vector<std::string>{feedKey('a')});
}

TEST_F(PublishTargetTest, ALostConnectionSendsTheUnansweredAgainInOrder) {
  PublishTarget& t = target();
  t.PushFeed(feedKey('a'));
  settle(t);
  const auto first = wire.ids("EVENT");
  ASSERT_EQ(first.size(), 3u);
  wire.answer(first[0], true);
  settle(t);
  wire.broken = true;
  settle(t);
  EXPECT_FALSE(t.connected());
  EXPECT_EQ(t.queued(), 2u);
  clock.Advance(seconds(1));
  settle(t);
  const auto all = wire.ids("EVENT");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            std::vector<std::string>(first.begin() + 1, first.end()));
  EXPECT_EQ(wire.opens, 2);
}

TEST_F(PublishTargetTest, AnAnswerThatNeverComesIsALostConnection) {
  PublishLimits limits;
  limits.answerTimeout = seconds(30);
  PublishTarget& t = target(limits);
  t.PushFeed(feedKey('a'));
  settle(t);
  clock.Advance(seconds(31));
  settle(t);
  EXPECT_FALSE(t.connected());
  clock.Advance(seconds(1));
  settle(t);
  EXPECT_EQ(wire.opens, 2);
  EXPECT_EQ(wire.ids("EVENT").size(), 6u);
}

TEST_F(PublishTargetTest, BackOffDoublesUpToItsBoundAndStartsAgainOnceAccepted) {
  PublishLimits limits;
  limits.retryMin = seconds(1);
  limits.retryMax = seconds(4);
  PublishTarget& t = target(limits);
  wire.refuseOpen = true;
  t.PushFeed(feedKey('a'));
  // Attempts at 0, 1, 3, 7, 11: waits of 1, 2, 4, 4 seconds.
  std::vector<int> attemptsAt;
  for (int second = 0; second <= 12; ++second) {
    const int before = wire.opens;
    t.Step();
    if (wire.opens > before) attemptsAt.push_back(second);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(attemptsAt, (std::vector<int>{0, 1, 3, 7, 11}));
  EXPECT_EQ(log.lines().size(), 1u) << "one line for a run of failures";
  wire.refuseOpen = false;
  clock.Advance(seconds(4));
  settle(t);
  for (const std::string& id : wire.ids("EVENT")) wire.answer(id, true);
  settle(t);
  wire.broken = true;
  settle(t);
  const int opens = wire.opens;
  clock.Advance(seconds(1));
  settle(t);
  EXPECT_EQ(wire.opens, opens + 1) << "back to the shortest wait after an accepted event";
}

TEST_F(PublishTargetTest, ATargetAwayHoldsEventsWithinItsBoundAndRebuildsTheRest) {
  PublishLimits limits;
  limits.maxEventBytes = 64 << 10;
  PublishTarget& t = target(limits);
  wire.refuseOpen = true;
  for (int feed = 0; feed < 100; ++feed) {
    const std::string key = feedKey('a') + std::to_string(feed);
    for (int n = 0; n < 50; ++n) t.PushEvent(signedNote(key, n, 1000));
  }
  settle(t);
  EXPECT_EQ(wire.ids("EVENT").size(), 0u);
  // Within the bound, and beyond it one entry per feed, not per event.
  EXPECT_LE(t.queued(), (64u << 10) / PublishQueue::EventBytes(signedNote("x", 0, 1000)) + 100);
  wire.refuseOpen = false;
  clock.Advance(seconds(10));
  for (int i = 0; i < 2000 && t.queued() > 0; ++i) {
    t.Step();
    for (const std::string& id : wire.ids("EVENT")) wire.answer(id, true);
    wire.sent.clear();
  }
  EXPECT_EQ(t.queued(), 0u);
  EXPECT_GE(source.built.size(), 90u) << "the feeds whose events were dropped are rebuilt";
}

TEST(PublishQueue, ByteBoundTurnsEventsIntoOneFeedEntry) {
  const nostr::Event note = signedNote(feedKey('a'), 0, 1000);
  PublishQueue queue(PublishQueue::EventBytes(note) * 2);
  for (int n = 0; n < 10; ++n) queue.PushEvent(signedNote(feedKey('a'), n, 1000));
  EXPECT_EQ(queue.size(), 3u);  // two events, then the feed once
  EXPECT_LE(queue.eventBytes(), PublishQueue::EventBytes(note) * 2);
  auto first = queue.Pop();
  ASSERT_TRUE(first && std::holds_alternative<EventWork>(*first));
  queue.Pop();
  auto whole = queue.Pop();
  ASSERT_TRUE(whole && std::holds_alternative<FeedWork>(*whole));
  EXPECT_EQ(std::get<FeedWork>(*whole).feedKey, feedKey('a'));
  EXPECT_EQ(queue.eventBytes(), 0u);
  EXPECT_FALSE(queue.Pop());
}

TEST(RelayUrl, AcceptsWsAndWssAndNamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example.com", "relay.example.com", "443", "/"},
      {"ws://127.0.0.1:7000/path?x=1", "127.0.0.1", "7000", "/path?x=1"},
      {"ws://[::1]:81", "::1", "81", "/"},
      {"ws://host?x", "host", "80", "/?x"},
      {"http://relay.example.com", nullptr, nullptr, nullptr},
      {"wss://", nullptr, nullptr, nullptr},
      {"wss://user@host", nullptr, nullptr, nullptr},
      {"wss://host:0", nullptr, nullptr, nullptr},
      {"wss://host:99999", nullptr, nullptr, nullptr},
      {"wss://host:", nullptr, nullptr, nullptr},
      {"wss://host#frag", nullptr, nullptr, nullptr},
      {"wss://::1", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseRelayUrl(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(PublishSettings, ReadsEachSettingAndRefusesBadValues) {
  auto env = [](std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
      auto it = values.find(std::string(name));
      return it == values.end() ? std::nullopt : std::optional(it->second);
    };
  };
  auto none = readPublishSettings(env({}), true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->relays.empty());
  EXPECT_EQ(none->backfill, 20u);
  EXPECT_EQ(describePublishSettings(*none), "");
  auto some = readPublishSettings(
      env({{"PUBLISH_RELAYS", " wss://a.example , ws://127.0.0.1:9"}, {"PUBLISH_BACKFILL", "5"}}),
      true);
  ASSERT_TRUE(some) << some.error().message();
  ASSERT_EQ(some->relays.size(), 2u);
  EXPECT_EQ(some->relays[1].text, "ws://127.0.0.1:9");
  EXPECT_EQ(describePublishSettings(*some),
            " PUBLISH_RELAYS=wss://a.example,ws://127.0.0.1:9 PUBLISH_BACKFILL=5");
  const std::pair<std::map<std::string, std::string>, const char*> refused[] = {
      {{{"PUBLISH_RELAYS", "wss://a.example,http://b"}}, "PUBLISH_RELAYS: \"http://b\""},
      {{{"PUBLISH_RELAYS", "wss://a,wss://a"}}, "PUBLISH_RELAYS: \"wss://a\" is listed twice"},
      {{{"PUBLISH_BACKFILL", "-1"}}, "PUBLISH_BACKFILL must be"},
      {{{"PUBLISH_AUTH_KEY", "abc"}}, "PUBLISH_AUTH_KEY must be"},
      {{{"PUBLISH_QUEUE_BYTES", "10"}}, "PUBLISH_QUEUE_BYTES must be"},
      {{{"PUBLISH_RETRY_MAX", "0"}}, "PUBLISH_RETRY_MAX must be"},
  };
  for (const auto& [values, error] : refused) {
    auto settings = readPublishSettings(env(values), true);
    ASSERT_FALSE(settings) << error;
    EXPECT_TRUE(settings.error().message().starts_with(error)) << settings.error().message();
  }
  auto classic = readPublishSettings(env({{"PUBLISH_RELAYS", "wss://a"}}), false);
  ASSERT_FALSE(classic);
  EXPECT_TRUE(classic.error().message().starts_with("PUBLISH_RELAYS needs EVENT_MODE=nip01"));
}

}  // namespace
}  // namespace bridge
