// The WebSub subscriber on the relay's side, driven as a hub would drive it: the subscription
// request it sends, the verification of intent it answers, the signed distributions it takes
// or refuses, and the renewal of its lease, on a clock moved by hand.

#include "bridge/live/websub_subscriber.h"

#include <gtest/gtest.h>

#include <map>

#include "bridge/core/query_string.h"
#include "nostr/sha256.h"
#include "nostr/text.h"
#include "tests/bridge/live_harness.h"
#include "tests/support/live_feed_server.h"

namespace bridge {
namespace {

using bridge_test::eventually;
using bridge_test::LiveHarness;
using bridge_test::MemoryStore;
using std::chrono::seconds;
using tavrin_test::LiveFeed;
using tavrin_test::LiveFeedServer;

constexpr char kTopic[] = "https://blog.example/feed.xml";
constexpr char kHub[] = "https://hub.example/";

// Records the subscription requests instead of sending them, and accepts each.
class RecordingHubClient final : public feeds::HttpPoster {
 public:
  nostr::Result<feeds::HttpResponse> PostForm(const std::string& url,
                                              const std::string& body) override {
    std::lock_guard lock(mu_);
    posts_.emplace_back(url, body);
    feeds::HttpResponse accepted;
    accepted.status = 202;
    return accepted;
  }
  std::vector<std::pair<std::string, std::string>> posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> posts_;
};

LiveFeed feedOf(std::vector<std::string> titles) {
  LiveFeed feed;
  feed.extraChannelXml = std::string("<atom:link rel=\"hub\" href=\"") + kHub +
                         "\"/><atom:link rel=\"self\" href=\"" + kTopic + "\"/>";
  for (const std::string& title : titles) {
    feed.items.push_back({"id-" + title, title, "http://example.com/" + title, ""});
  }
  return feed;
}

std::string field(const std::string& form, const std::string& name) {
  return firstQueryValue(form, name).value_or("<none>");
}

struct WebSubTest : testing::Test {
  void SetUp() override {
    server.Publish("/feed", feedOf({"one"}));
    LiveUpdatePolicy policy{.pollMin = seconds(60), .pollMax = seconds(3600)};
    policy.publicUrl = "https://relay.example";
    h = std::make_unique<LiveHarness>(policy, store, &hub);
    h->Start();
    key = h->Register(server.Url("/feed"));
    h->Subscribe({nostr::Filter{.authors = std::vector<std::string>{key}}});
    ASSERT_TRUE(eventually([&] { return hub.posts().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return h->live->scheduler()->CompletedPolls() == 1; }));
    request = hub.posts()[0].second;
    secret = field(request, "hub.secret");
  }

  quobin::HttpResponse call(const std::string& method, const std::string& query,
                            const std::string& body = {}, quobin::HttpHeaders headers = {}) {
    quobin::HttpRequest request;
    request.method = method;
    request.path = kWebSubPath;
    request.query = query;
    request.body = body;
    request.headers = std::move(headers);
    quobin::HttpResponse response;
    h->live->webSub()->HandleCallback(request, response);
    return response;
  }

  quobin::HttpResponse verify(const std::string& mode, const std::string& topic,
                              const std::string& challenge, const std::string& lease = "1000") {
    return call("GET", "feed=" + key + "&hub.mode=" + mode + "&hub.topic=" + topic +
                           "&hub.challenge=" + challenge + "&hub.lease_seconds=" + lease);
  }

  quobin::HttpResponse distribute(const std::string& body, const std::string& withSecret,
                                  const std::string& feed = {}) {
    const std::string signature =
        "sha256=" + nostr::hexEncode(nostr::asBytes(nostr::hmacSha256(withSecret, {body})));
    return call(
        "POST", "feed=" + (feed.empty() ? key : feed), body,
        {{"X-Hub-Signature", signature},
         {"Link", std::string("<") + kHub + ">; rel=\"hub\", <" + kTopic + ">; rel=\"self\""}});
  }

  MemoryStore store;
  LiveFeedServer server;
  RecordingHubClient hub;
  std::unique_ptr<LiveHarness> h;
  std::string key, request, secret;
};

TEST_F(WebSubTest, SubscribesWithACallbackUnderThePublicUrlAndASecretOfItsOwn) {
  EXPECT_EQ(hub.posts()[0].first, kHub);
  EXPECT_EQ(field(request, "hub.mode"), "subscribe");
  EXPECT_EQ(field(request, "hub.callback"), "https://relay.example/websub?feed=" + key);
  EXPECT_EQ(field(request, "hub.topic"), kTopic);
  EXPECT_EQ(secret, webSubSecret(privateKeyFromFeed(bridge_test::kSecret, server.Url("/feed"))));
  EXPECT_EQ(secret.size(), 64u);
  // Neither the feed's private key nor SECRET is what the hub learns.
  EXPECT_NE(secret, privateKeyFromFeed(bridge_test::kSecret, server.Url("/feed")));
  EXPECT_EQ(request.find(bridge_test::kSecret), std::string::npos);
}

TEST_F(WebSubTest, EchoesTheChallengeOnlyForTheSubscriptionItAskedFor) {
  struct Case {
    std::string query;
    int status;
  };
  const std::string asked = "&hub.topic=" + std::string(kTopic) + "&hub.challenge=c1";
  const Case refused[] = {
      {"feed=" + key + "&hub.mode=subscribe&hub.topic=https://other/&hub.challenge=c1", 404},
      {"feed=" + std::string(64, 'a') + "&hub.mode=subscribe" + asked, 404},
      {"hub.mode=subscribe" + asked, 404},
      {"feed=" + key + "&hub.mode=unsubscribe" + asked, 404},
      {"feed=" + key + "&hub.mode=subscribe&hub.topic=" + kTopic, 404},
  };
  for (const Case& c : refused) EXPECT_EQ(call("GET", c.query).status, c.status) << c.query;
  // Nothing was verified: a push is not taken yet.
  EXPECT_EQ(distribute(tavrin_test::rssDocument(feedOf({"two", "one"})), secret).status, 404);

  const quobin::HttpResponse verified = verify("subscribe", kTopic, "c-42");
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, "c-42");
  // Once verified, a repeated verification is no longer for a request of ours.
  EXPECT_EQ(verify("subscribe", kTopic, "c-43").status, 404);
}

TEST_F(WebSubTest, TakesOnlySignedPushesForItsTopicAndSendsTheirNewItems) {
  ASSERT_EQ(verify("subscribe", kTopic, "c").status, 200);
  const std::string pushed = tavrin_test::rssDocument(feedOf({"two", "one"}));
  const std::string other = tavrin_test::rssDocument(feedOf({"three", "two", "one"}));
  struct Case {
    const char* name;
    quobin::HttpResponse response;
    int status;
  };
  std::string tooLarge(feeds::feedClientOptions().maxBodyBytes + 1, ' ');
  std::vector<Case> refused;
  refused.push_back({"forged", distribute(other, std::string(64, '0')), 403});
  refused.push_back({"unsigned", call("POST", "feed=" + key, other), 403});
  refused.push_back({"unknown feed", distribute(other, secret, std::string(64, 'b')), 404});
  refused.push_back({"other topic",
                     call("POST", "feed=" + key, other, {{"Link", "<https://x/>; rel=\"self\""}}),
                     404});
  refused.push_back({"too large", distribute(tooLarge, secret), 413});
  refused.push_back({"not a feed", distribute("<html></html>", secret), 400});
  for (const Case& c : refused) EXPECT_EQ(c.response.status, c.status) << c.name;
  EXPECT_TRUE(h->Events().empty());

  EXPECT_EQ(distribute(pushed, secret).status, 200);
  ASSERT_TRUE(h->EventsReach(1));
  // The same push again sends nothing more.
  EXPECT_EQ(distribute(pushed, secret).status, 200);
  EXPECT_FALSE(eventually([&] { return h->Events().size() > 1; }, std::chrono::milliseconds(200)));
  EXPECT_TRUE(h->Events()[0].content.starts_with("**two**")) << h->Events()[0].content;
}

TEST_F(WebSubTest, RenewsBeforeTheLeaseEndsAndPollsOnlyAsASafetyNetMeanwhile) {
  ASSERT_EQ(verify("subscribe", kTopic, "c", "1000").status, 200);
  // The poll after the first download comes at the normal interval and finds the hub active.
  h->clock.Advance(seconds(60));
  ASSERT_TRUE(eventually([&] { return h->live->scheduler()->CompletedPolls() == 2; }));
  h->clock.Advance(seconds(839));
  EXPECT_FALSE(eventually([&] { return hub.posts().size() > 1; }, std::chrono::milliseconds(300)));
  h->clock.Advance(seconds(1));  // nine tenths of the lease
  ASSERT_TRUE(eventually([&] { return hub.posts().size() == 2; }));
  EXPECT_EQ(hub.posts()[1].second, request);
  // The renewal is verified like the first request; the feed was not polled since.
  EXPECT_EQ(verify("subscribe", kTopic, "renewed").body, "renewed");
  EXPECT_EQ(h->live->scheduler()->CompletedPolls(), 2u);

  // Once no subscription names the feed, the lease is left to run out.
  h->Subscribe({});
  ASSERT_TRUE(eventually([&] { return h->live->scheduler()->ScheduledCount() == 0; }));
  h->clock.Advance(seconds(1000));
  EXPECT_FALSE(eventually([&] { return hub.posts().size() > 2; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(distribute(tavrin_test::rssDocument(feedOf({"two", "one"})), secret).status, 404);
}

// Whatever lease a hub grants, the renewal comes at nine tenths of it, but no sooner than
// POLL_MIN and no later than nine tenths of a year; a lease that is no whole number from 1 is
// taken as POLL_MAX. Each case verifies the renewal the one before it asked for; the clock is
// not moved, so the renewal times are asked of the subscriber directly.
TEST_F(WebSubTest, AnyLeaseGivesARenewalTimeInRange) {
  const seconds year(365 * 86'400);
  struct Case {
    const char* lease;
    seconds renewal;
  };
  const Case cases[] = {
      {"1000", seconds(900)},
      {"1", seconds(60)},
      {"66", seconds(60)},
      {"0", seconds(3240)},
      {"-1", seconds(3240)},
      {"2147483648", year * 9 / 10},
      {"9223372036854775807", year * 9 / 10},
      {"9223372036854775808", year * 9 / 10},
      {"18446744073709551616", year * 9 / 10},
      {"-9223372036854775809", seconds(3240)},
      {"abc", seconds(3240)},
      {"", seconds(3240)},
      {"1e9", seconds(3240)},
      {"%2B5", seconds(3240)},
      {"31536000", year * 9 / 10},
  };
  WebSubSubscriber& subscriber = *h->live->webSub();
  std::size_t posts = hub.posts().size();
  for (const Case& c : cases) {
    ASSERT_EQ(verify("subscribe", kTopic, "c", c.lease).status, 200) << c.lease;
    EXPECT_TRUE(subscriber.ReceivesPushes(key)) << c.lease;
    const auto now = h->clock.Now();
    EXPECT_TRUE(subscriber.DueWork(now + c.renewal - seconds(1)).empty()) << c.lease;
    auto due = subscriber.DueWork(now + c.renewal);
    ASSERT_EQ(due.size(), 1u) << c.lease;
    due[0]();
    ASSERT_EQ(hub.posts().size(), ++posts) << c.lease;
    EXPECT_EQ(hub.posts().back().second, request);
  }
}

// Among instances sharing the feeds, a hub's push may reach one that does not hold the lease;
// so a pushed feed is still polled at its own interval, not only as a safety net.
TEST(WebSubAmongInstances, APushedFeedIsStillPolledAtItsOwnInterval) {
  MemoryStore store;
  LiveFeedServer server;
  server.Publish("/feed", feedOf({"one"}));
  RecordingHubClient hub;
  bridge_test::HandLeases leases;
  LiveUpdatePolicy policy{.pollMin = seconds(60), .pollMax = seconds(3600)};
  policy.publicUrl = "https://relay.example";
  LiveHarness h(policy, store, &hub, &EventPolicy::Of(EventMode::kClassic), &leases);
  h.Start();
  const std::string key = h.Register(server.Url("/feed"));
  leases.Grant(key);
  h.Subscribe({nostr::Filter{.authors = std::vector<std::string>{key}}});
  ASSERT_TRUE(eventually([&] { return hub.posts().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->CompletedPolls() == 1; }));
  quobin::HttpRequest verification;
  verification.method = "GET";
  verification.path = kWebSubPath;
  verification.query = "feed=" + key + "&hub.mode=subscribe&hub.topic=" + kTopic +
                       "&hub.challenge=c&hub.lease_seconds=100000";
  quobin::HttpResponse verified;
  h.live->webSub()->HandleCallback(verification, verified);
  ASSERT_EQ(verified.status, 200);
  ASSERT_TRUE(h.live->webSub()->ReceivesPushes(key));

  // Two more polls well within the safety net's hour.
  h.clock.Advance(seconds(60));
  ASSERT_TRUE(eventually([&] { return h.live->scheduler()->CompletedPolls() == 2; }));
  h.clock.Advance(seconds(1800));
  EXPECT_TRUE(eventually([&] { return h.live->scheduler()->CompletedPolls() == 3; }));
}

}  // namespace
}  // namespace bridge
