// The real program against feed servers that misbehave: a body that never ends, a body of
// 2 GB, a gzip bomb, a redirect loop. Each must end in an error within the clients' limits,
// never in a hang, a crash or memory blown up, and the other registrations and queries go on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::Clock;
using bridge_test::TavrinProcess;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr char kFeed[] =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Calm feed</title>"
    "<link>http://127.0.0.1/</link><description>well behaved</description>"
    "<item><title>One</title><link>http://127.0.0.1/1</link>"
    "<pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>"
    "<item><title>Two</title><link>http://127.0.0.1/2</link></item></channel></rss>";

FixtureResponse goodFeed() {
  FixtureResponse response;
  response.headers = {{"Content-Type", "application/rss+xml"}};
  response.body = kFeed;
  return response;
}

struct Hostile {
  std::string name;  // also the path
  FixtureResponse response;
};

std::vector<Hostile> hostileServers() {
  std::vector<Hostile> servers;
  FixtureResponse stall = goodFeed();
  stall.stallBody = true;
  stall.announcedLength = 1 << 20;
  servers.push_back({"stall", stall});

  FixtureResponse huge = goodFeed();
  huge.announcedLength = 2'000'000'000;  // the body repeated up to 2 GB
  servers.push_back({"huge", huge});

  FixtureResponse bomb = goodFeed();
  bomb.body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>bomb</title>" +
              std::string(96u << 20, ' ') + "</channel></rss>";
  bomb.gzip = true;  // under 1 MB on the wire, 96 MiB decoded
  servers.push_back({"bomb", bomb});

  FixtureResponse loop;
  loop.status = 302;
  loop.reason = "Found";
  loop.headers = {{"Location", "/loop"}, {"Content-Type", "application/rss+xml"}};
  servers.push_back({"loop", loop});
  return servers;
}

using bridge_test::TempDir;

std::map<std::string, std::string> tavrinEnv() {
  return {{"HOST", "127.0.0.1"},
          {"PORT", "0"},
          {"SECRET", "hostile-feed-server-secret"},
          bridge_test::kFetchLoopback};
}

struct QueryResult {
  bool eose = false;
  int events = 0;
  Clock::time_point ended;
};

// One REQ for `author` on a connection of its own, read up to its EOSE. The client answers
// pings, so a query that takes a minute keeps its connection.
QueryResult queryAuthor(int port, const std::string& author, std::chrono::milliseconds wait) {
  QueryResult result;
  tavrin_hostile::RawClient ws;
  if (ws.Connect(port) && ws.Handshake() &&
      ws.SendText(R"(["REQ","q",{"authors":[")" + author + R"("]}])")) {
    const auto deadline = Clock::now() + wait;
    while (auto message = ws.ReadText(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      if (message->starts_with("[\"EOSE\"")) {
        result.eose = true;
        break;
      }
      if (message->starts_with("[\"EVENT\"")) ++result.events;
    }
  }
  result.ended = Clock::now();
  return result;
}

// The public key that "/create" answers for `url`, or "" with the answer in `body`.
std::string registerFeed(int port, const std::string& url, int* status, std::string* body) {
  auto answer = bridge_test::httpGet(port, "/create?url=" + url, 30s);
  *status = answer.status;
  *body = answer.body;
  const auto at = answer.body.find("pubkey: ");
  return at == std::string::npos ? "" : answer.body.substr(at + 8);
}

TEST(HostileFeedServer, RegistrationOfHostileServersFailsWhileOthersRegister) {
  FixtureHttpServer feeds;
  feeds.Serve("/good", goodFeed());
  const auto servers = hostileServers();
  for (const auto& server : servers) feeds.Serve("/" + server.name, server.response);
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();

  std::vector<int> statuses(servers.size());
  std::vector<std::string> bodies(servers.size());
  std::atomic<int> hostileDone = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    threads.emplace_back([&, i] {
      registerFeed(port, feeds.Url("/" + servers[i].name), &statuses[i], &bodies[i]);
      ++hostileDone;
    });
  }
  // With every hostile download under way, a good feed registers.
  for (const auto& server : servers) {
    (void)tavrin_test::eventually([&] { return feeds.RequestCount("/" + server.name) != 0; }, 10s);
  }
  int goodStatus = 0;
  std::string goodBody;
  const std::string pubkey = registerFeed(port, feeds.Url("/good"), &goodStatus, &goodBody);
  EXPECT_EQ(goodStatus, 200) << goodBody;
  EXPECT_EQ(pubkey.size(), 64u) << goodBody;
  EXPECT_LT(hostileDone.load(), static_cast<int>(servers.size()))
      << "the good registration waited for the stalled download";

  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i].name);
    // Discovery or, when discovery let it through, the feed check refuses it.
    EXPECT_EQ(statuses[i], 400) << bodies[i];
    EXPECT_TRUE(bodies[i] == "couldn't find a feed url" || bodies[i].starts_with("bad feed: "))
        << bodies[i];
  }

  // Still serving, and only the good feed is listed.
  auto page = bridge_test::httpGet(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(pubkey), std::string::npos);
  for (const auto& server : servers) {
    EXPECT_EQ(page.body.find(feeds.Url("/" + server.name)), std::string::npos) << server.name;
  }
  if (!kSanitized) {
    EXPECT_LT(tavrin.PeakResidentBytes(), 256u << 20);
  }
}

TEST(HostileFeedServer, QueriesOfFeedsTurnedHostileEndAndOthersAreAnswered) {
  FixtureHttpServer feeds;
  const auto servers = hostileServers();
  feeds.Serve("/good", goodFeed());
  for (const auto& server : servers) feeds.Serve("/" + server.name, goodFeed());
  TempDir dir;

  // Registered while they behave; the restart empties the feed cache.
  std::map<std::string, std::string> keys;
  {
    TavrinProcess tavrin(dir.path(), tavrinEnv());
    const int port = tavrin.Port();
    ASSERT_NE(port, 0) << tavrin.allOutput();
    for (const std::string name : {"good", "stall", "huge", "bomb", "loop"}) {
      int status = 0;
      std::string body;
      keys[name] = registerFeed(port, feeds.Url("/" + name), &status, &body);
      ASSERT_EQ(status, 200) << name << ": " << body;
    }
  }
  std::map<std::string, int> requestsBefore;
  for (const auto& server : servers) {
    feeds.Serve("/" + server.name, server.response);
    requestsBefore[server.name] = feeds.RequestCount("/" + server.name);
  }

  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  std::vector<QueryResult> results(servers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // The feed client gives up on a stalled body after its 60 s limit.
    threads.emplace_back([&, i] { results[i] = queryAuthor(port, keys[servers[i].name], 90s); });
  }
  for (const auto& server : servers) {
    (void)tavrin_test::eventually(
        [&] { return feeds.RequestCount("/" + server.name) != requestsBefore[server.name]; }, 10s);
  }
  const QueryResult good = queryAuthor(port, keys["good"], 20s);
  EXPECT_TRUE(good.eose);
  EXPECT_EQ(good.events, 3);  // the profile and two notes

  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i].name);
    EXPECT_TRUE(results[i].eose);
    EXPECT_EQ(results[i].events, 0);
    auto line = tavrin.WaitForLine(
        "failed to parse feed at url \"" + feeds.Url("/" + servers[i].name) + "\"", 5s);
    EXPECT_TRUE(line.has_value()) << tavrin.allOutput();
    std::printf("%s: %s\n", servers[i].name.c_str(), line.value_or("no log line").c_str());
  }
  EXPECT_LT(good.ended, results[0].ended) << "the good query waited for the stalled feed";

  EXPECT_FALSE(tavrin.WaitForExit(10ms).has_value()) << tavrin.allOutput();
  if (!kSanitized) {
    EXPECT_LT(tavrin.PeakResidentBytes(), 256u << 20);
  }
}

}  // namespace
