// The real program with UPDATES=live against a local feed server: a subscriber sees a new item
// without asking again, and only subscriptions whose filters match get it; a bad mode ends
// start-up.
#include <gtest/gtest.h>

#include <regex>

#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/live_harness.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/live_feed_server.h"
#include "tests/support/websub_hub.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_test::LiveFeed;
using tavrin_test::LiveFeedServer;

constexpr char kSecret[] = "live secret";

LiveFeed feedOf(std::vector<std::string> titles) {
  LiveFeed feed;
  for (const std::string& title : titles) {
    feed.items.push_back({"id-" + title, title, "http://example.com/" + title, ""});
  }
  return feed;
}

std::string registerFeed(int port, const std::string& url) {
  auto answer = bridge_test::httpGet(port, "/create?url=" + url);
  const auto at = answer.body.find("pubkey: ");
  if (answer.status != 200 || at == std::string::npos) return "";
  return answer.body.substr(at + 8);
}

// Subscribes and reads the stored events up to EOSE; returns how many came.
int subscribe(bridge_test::WsClient& ws, const std::string& filter) {
  EXPECT_TRUE(ws.open());
  EXPECT_TRUE(ws.SendText("[\"REQ\",\"live\"," + filter + "]"));
  int stored = 0;
  while (auto message = ws.ReadText()) {
    if (message->starts_with("[\"EOSE\"")) return stored;
    ++stored;
  }
  ADD_FAILURE() << "no EOSE";
  return stored;
}

std::map<std::string, std::string> liveEnv() {
  return {{"HOST", "127.0.0.1"}, {"PORT", "0"},     {"SECRET", kSecret},        {"UPDATES", "live"},
          {"POLL_MIN", "1"},     {"POLL_MAX", "1"}, bridge_test::kFetchLoopback};
}

TEST(LiveUpdatesProgram, ANewItemReachesOnlyTheMatchingOpenSubscription) {
  LiveFeedServer feeds;
  feeds.Publish("/a", feedOf({"one"}));
  feeds.Publish("/b", feedOf({"one"}));
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(), liveEnv());
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();
  const std::string a = registerFeed(port, feeds.Url("/a"));
  const std::string b = registerFeed(port, feeds.Url("/b"));
  ASSERT_EQ(a.size(), 64u);
  ASSERT_EQ(b.size(), 64u);

  bridge_test::WsClient notesOfA(port), profileOfB(port);
  EXPECT_EQ(subscribe(notesOfA, R"({"kinds":[1],"authors":[")" + a + "\"]}"), 1);
  EXPECT_EQ(subscribe(profileOfB, R"({"kinds":[0],"authors":[")" + b + "\"]}"), 1);
  feeds.Publish("/a", feedOf({"two", "one"}));
  feeds.Publish("/b", feedOf({"two", "one"}));
  const int askedOfB = feeds.Requests("/b");

  auto pushed = notesOfA.ReadText(10s);
  ASSERT_TRUE(pushed) << tavrin.allOutput();
  EXPECT_TRUE(pushed->starts_with("[\"EVENT\",\"live\",{")) << *pushed;
  std::string json = pushed->substr(16);
  while (!json.empty() && (json.back() == '\n' || json.back() == ']')) json.pop_back();
  auto event = nostr::decodeEvent(json);
  ASSERT_TRUE(event) << *pushed;
  EXPECT_EQ(event->pubkey, a);
  EXPECT_TRUE(event->content.starts_with("**two**")) << event->content;
  EXPECT_EQ(nostr::verifySignature(*event, nostr::EventStrings::kClassic).value_or(false), true);
  // B changed too and was polled, but its note matches no open filter.
  ASSERT_TRUE(bridge_test::eventually([&] { return feeds.Requests("/b") >= askedOfB + 2; }));
  EXPECT_FALSE(profileOfB.ReadText(300ms));
  EXPECT_FALSE(notesOfA.ReadText(300ms));
}


TEST(LiveUpdatesProgram, AHubPushReachesTheSubscriberAndAForgedOneIsRefused) {
  tavrin_test::WebSubHub hub;
  LiveFeedServer feeds;
  const std::string topic = feeds.Url("/hubbed");
  LiveFeed feed = feedOf({"one"});
  feed.extraChannelXml = "<atom:link rel=\"hub\" href=\"" + hub.Url() +
                         "\"/><atom:link rel=\"self\" href=\"" + topic + "\"/>";
  feeds.Publish("/hubbed", feed);
  const int port = bridge_test::freeLoopbackPort();
  ASSERT_GT(port, 0);
  TempDir dir;
  auto env = liveEnv();
  env["PORT"] = std::to_string(port);
  env["POLL_MAX"] = "3600";  // the item can only come through the hub
  env["PUBLIC_URL"] = "http://127.0.0.1:" + std::to_string(port);
  TavrinProcess tavrin(dir.path().string(), env);
  ASSERT_EQ(tavrin.Port(), port) << tavrin.allOutput();
  const std::string key = registerFeed(port, topic);
  ASSERT_EQ(key.size(), 64u);
  bridge_test::WsClient client(port);
  EXPECT_EQ(subscribe(client, R"({"kinds":[1],"authors":[")" + key + "\"]}"), 1);
  ASSERT_TRUE(hub.WaitForVerifications(1)) << tavrin.allOutput();
  ASSERT_EQ(hub.Subscriptions().size(), 1u);
  ASSERT_TRUE(hub.Subscriptions()[0].verified);

  feed.items.insert(feed.items.begin(), {"id-two", "two", "http://example.com/two", ""});
  const std::string pushed = tavrin_test::rssDocument(feed);
  const std::string forgedSecret(64, 'f');
  EXPECT_EQ(hub.Publish(topic, pushed, &forgedSecret), std::vector<int>{403});
  EXPECT_FALSE(client.ReadText(300ms));
  EXPECT_EQ(hub.Publish(topic, pushed), std::vector<int>{200});
  auto event = client.ReadText(5s);
  ASSERT_TRUE(event) << tavrin.allOutput();
  EXPECT_NE(event->find("**two**"), std::string::npos) << *event;
}

TEST(LiveUpdatesProgram, AnUnknownModeEndsStartUp) {
  TempDir dir;
  auto env = liveEnv();
  env["UPDATES"] = "sometimes";
  TavrinProcess tavrin(dir.path().string(), env);
  ASSERT_EQ(tavrin.WaitForExit(), 1) << tavrin.allOutput();
  ASSERT_FALSE(tavrin.lines().empty());
  EXPECT_TRUE(tavrin.lines().back().ends_with("server terminated: UPDATES must be once or live"))
      << tavrin.lines().back();
}

}  // namespace
}  // namespace bridge
