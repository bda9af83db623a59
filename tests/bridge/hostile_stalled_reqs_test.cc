// 75 connections x 16 REQs for registered feeds whose servers stall after registration (a feed
// per connection, so 1,200 REQs wait on 75 downloads), against
// the real program: the REQs wait for their downloads without a thread each, so a normal
// client's REQ for a cached feed is answered within a second and the process keeps fewer than
// 200 threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::binaryUnderTest;
using bridge_test::Clock;
using bridge_test::eventsUntilEose;
using bridge_test::Gate;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureRequest;
using tavrin_test::oneItemFeed;

constexpr int kConnections = 75;
constexpr int kReqsEach = 16;
constexpr std::size_t kThreadBound = 200;

// Feeds ("/stall?N") that answer while they are registered and, once `stalling` is set, stall
// every download until the gate opens; beside one that always answers ("/calm").
struct StallAfterRegistration {
  StallAfterRegistration() {
    server.Handle("/stall", [this](const FixtureRequest& request) {
      if (stalling.load()) {
        ++stalled;
        gate.Pass();
      }
      return oneItemFeed("Stalling " + request.query);
    });
    server.Serve("/calm", oneItemFeed("Calm"));
  }
  Gate gate{false};  // outlives the server, whose handlers wait on it
  std::atomic<bool> stalling{false};
  std::atomic<int> stalled{0};
  FixtureHttpServer server;
};

TEST(HostileStalledReqs, TwelveHundredReqsOnStallingFeedsLeaveACachedFeedAnsweredAtOnce) {
  bridge_test::raiseDescriptorLimit();
  StallAfterRegistration feeds;
  TempDir dir;
  // A cache of one feed: the normal client's, registered last; the stalling ones must download.
  TavrinProcess tavrin(dir.path(),
                       {{"HOST", "127.0.0.1"},
                        {"PORT", "0"},
                        {"SECRET", "hostile-stalled-reqs"},
                        bridge_test::kFetchLoopback,
                        {"FEED_CACHE_ENTRIES", "1"},
                        {"MAX_CONNECTIONS_PER_ADDRESS", "0"},
                        {"REGISTRATIONS_PER_MINUTE", "0"}},
                       binaryUnderTest());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();

  std::vector<std::string> stalling;
  for (int i = 0; i < kConnections; ++i) {
    auto created = bridge_test::httpGet(
        port, "/create?url=" + feeds.server.Url("/stall?" + std::to_string(i)));
    ASSERT_EQ(created.status, 200) << "feed " << i << ": " << created.body << tavrin.allOutput();
    stalling.push_back(bridge_test::createdKey(created));
  }
  feeds.stalling.store(true);
  auto created = bridge_test::httpGet(port, "/create?url=" + feeds.server.Url("/calm"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string normal =
      R"(["REQ","normal",{"authors":[")" + bridge_test::createdKey(created) + R"("]}])";

  std::vector<tavrin_hostile::RawClient> attackers(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    ASSERT_TRUE(attackers[c].Connect(port) && attackers[c].Handshake());
    std::string all;
    for (int r = 0; r < kReqsEach; ++r) {
      const std::string& key = stalling[c];  // one feed per connection, asked for 16 times
      all += tavrin_hostile::RawClient::Frame(
          0x1, R"(["REQ","s)" + std::to_string(r) + R"(",{"authors":[")" + key + R"("]}])");
    }
    ASSERT_TRUE(attackers[c].SendRaw(all));
  }
  // Established: downloads stall at the feed server, and the program has had time to take in
  // every REQ (a program that gives each a thread grows its pool meanwhile).
  ASSERT_TRUE(tavrin_test::eventually([&] { return feeds.stalled.load() > 0; }, 30s));
  std::this_thread::sleep_for(2s);

  std::size_t threads = 0;
  for (int round = 0; round < 5; ++round) {
    tavrin_hostile::RawClient ws;
    ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
    const auto started = Clock::now();
    ASSERT_TRUE(ws.SendText(normal));
    EXPECT_EQ(eventsUntilEose(ws, 10s), 2);
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 1s) << "round " << round;
    threads = std::max(threads, tavrin.Threads());
    std::printf(
        "round %d: answered in %lld ms, %zu threads\n", round,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        threads);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LT(threads, kThreadBound);

  // Once the feeds answer, every stalled REQ is answered too.
  feeds.gate.Open();
  for (int c = 0; c < kConnections; ++c) {
    int eose = 0;
    for (int r = 0; r < kReqsEach; ++r) eose += eventsUntilEose(attackers[c], 60s) >= 0 ? 1 : 0;
    EXPECT_EQ(eose, kReqsEach) << "connection " << c;
  }
}

}  // namespace
