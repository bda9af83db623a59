// Floods of feed work against the real program, with feed servers that stall until the test
// lets them go: 1,100 registrations at once, 1,000 REQs for 20 stalled feeds, one connection
// sending large REQs without reading. During each, a normal client's REQ, a new WebSocket
// handshake, the page and NIP-11 answer within a second; threads and memory stay bounded; the
// other client's registration and subscription survive; afterwards everything is served.
//
// TAVRIN_COMPARE_BINARY, when set, runs the same attacks against that build instead, for its
// figures (an older build is expected to fail the checks).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/sanitized.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::binaryUnderTest;
using bridge_test::Clock;
using bridge_test::Gate;
using bridge_test::Loopback;
using bridge_test::raiseDescriptorLimit;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using bridge_test::threadBound;
using tavrin_hostile::RawClient;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureRequest;
using tavrin_test::FixtureResponse;
using tavrin_test::oneItemFeed;

constexpr std::size_t kMemoryBound = 256u << 20;





std::string pubkeyOf(const bridge_test::HttpAnswer& created) {
  const auto at = created.body.find("pubkey: ");
  return at == std::string::npos ? "" : created.body.substr(at + 8, 64);
}

// Events up to EOSE of the subscription `id`; -1 when none came within `wait`.
int eventsUntilEose(RawClient& ws, const std::string& id, std::chrono::milliseconds wait) {
  int events = 0;
  const auto deadline = Clock::now() + wait;
  while (auto message = ws.ReadText(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    if (message->starts_with("[\"EOSE\",\"" + id + "\"")) return events;
    if (message->starts_with("[\"EVENT\"")) ++events;
  }
  return -1;
}

std::string req(const std::string& id, const std::string& author) {
  return R"(["REQ",")" + id + R"(",{"authors":[")" + author + R"("]}])";
}

struct Figures {
  std::chrono::milliseconds worst{0};  // of the normal client's handshake, REQ, page, NIP-11
  std::size_t threads = 0;
  void Note(std::chrono::steady_clock::duration taken) {
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(taken));
  }
};

// A normal client and a visitor: each step must answer within a second.
void probeNormalClient(TavrinProcess& tavrin, int port, const std::string& key, Figures& figures) {
  figures.threads = std::max(figures.threads, tavrin.Threads());
  auto started = Clock::now();
  RawClient ws;
  ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
  figures.Note(Clock::now() - started);
  EXPECT_LT(Clock::now() - started, 1s) << "handshake";

  started = Clock::now();
  ASSERT_TRUE(ws.SendText(req("normal", key)));
  EXPECT_EQ(eventsUntilEose(ws, "normal", 5s), 2);
  figures.Note(Clock::now() - started);
  EXPECT_LT(Clock::now() - started, 1s) << "REQ";

  started = Clock::now();
  EXPECT_EQ(bridge_test::httpGet(port, "/", 5s).status, 200);
  figures.Note(Clock::now() - started);
  EXPECT_LT(Clock::now() - started, 1s) << "page";

  started = Clock::now();
  EXPECT_EQ(bridge_test::httpRequest(port, "GET", "/", "", "Accept: application/nostr+json\r\n", 5s)
                .status,
            200);
  figures.Note(Clock::now() - started);
  EXPECT_LT(Clock::now() - started, 1s) << "NIP-11";
  figures.threads = std::max(figures.threads, tavrin.Threads());
}

// The subscription `id` of `keeper` is still registered and the connection still served.
void expectStillSubscribed(RawClient& keeper, int port, const std::string& key) {
  ASSERT_TRUE(keeper.SendText(req("again", key)));
  EXPECT_EQ(eventsUntilEose(keeper, "again", 10s), 2);
  // The subscription joins the registry just after its EOSE went out.
  double subscriptions = 0;
  EXPECT_TRUE(tavrin_test::eventually(
      [&] {
        const std::string metrics = bridge_test::httpGet(port, "/metrics", 5s).body;
        const auto at = metrics.find("\ntavrin_subscriptions ");
        subscriptions = at == std::string::npos ? 0 : std::atof(metrics.c_str() + at + 22);
        return subscriptions >= 2.0;
      },
      10s))
      << "the keeper's two subscriptions: " << subscriptions;
}

void report(const char* attack, TavrinProcess& tavrin, const Figures& figures) {
  std::printf("%s: %s: at most %zu threads, peak resident %zu MiB, slowest normal answer %lld ms\n",
              attack, binaryUnderTest(), figures.threads, tavrin.PeakResidentBytes() >> 20,
              static_cast<long long>(figures.worst.count()));
  EXPECT_LT(figures.threads, threadBound());
  if (!tavrin_test::kSanitized) {
    EXPECT_LT(tavrin.PeakResidentBytes(), kMemoryBound);
  }
}

class HostileFeedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseDescriptorLimit();
    feeds_.Handle("/calm", [](const FixtureRequest&) { return oneItemFeed("Calm"); });
    start();
  }
  void TearDown() override { gate_.Open(); }

  void start() {
    tavrin_.reset();
    tavrin_.emplace(dir_.path(),
                    std::map<std::string, std::string>{
                        {"HOST", "127.0.0.1"},
                        {"PORT", "0"},
                        {"SECRET", "hostile-feed-work"},
                        bridge_test::kFetchLoopback,
                        // Every attack here comes from loopback, as does the normal client.
                        {"REGISTRATIONS_PER_MINUTE", "0"}},
                    binaryUnderTest());
    port_ = tavrin_->Port();
  }

  std::string registerFeed(const std::string& path) {
    auto created = bridge_test::httpGet(port_, "/create?url=" + feeds_.Url(path), 30s);
    EXPECT_EQ(created.status, 200) << created.body << tavrin_->allOutput();
    return pubkeyOf(created);
  }

  // A client that keeps a subscription to `key` open through the attack.
  void subscribeKeeper(const std::string& key) {
    ASSERT_TRUE(keeper_.Connect(port_) && keeper_.Handshake());
    ASSERT_TRUE(keeper_.SendText(req("keep", key)));
    ASSERT_EQ(eventsUntilEose(keeper_, "keep", 10s), 2);
  }

  // Serves `count` feeds /f0.. that stall while the gate is closed; returns their keys after a
  // restart, so that none is in the feed cache.
  std::vector<std::string> registerStallingFeedsAndRestart(int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
      const std::string path = "/f" + std::to_string(i);
      feeds_.Handle(path, [this, i](const FixtureRequest&) {
        gate_.Pass();
        return oneItemFeed("Feed " + std::to_string(i));
      });
      keys.push_back(registerFeed(path));
    }
    registrationDownloads_ = downloads(count);
    start();
    return keys;
  }

  int downloads(int count) const {
    int requests = 0;
    for (int i = 0; i < count; ++i) requests += feeds_.RequestCount("/f" + std::to_string(i));
    return requests;
  }
  // Downloads of the feeds /f0.. since they were registered.
  int stalledDownloads(int count) const { return downloads(count) - registrationDownloads_; }

  TempDir dir_;
  FixtureHttpServer feeds_;
  Gate gate_{true};
  int registrationDownloads_ = 0;
  std::optional<TavrinProcess> tavrin_;
  int port_ = 0;
  RawClient keeper_;
};

TEST_F(HostileFeedWork, ElevenHundredRegistrationsOfAFeedWhoseSecondDownloadStalls) {
  ASSERT_NE(port_, 0) << tavrin_->allOutput();
  const std::string calm = registerFeed("/calm");
  subscribeKeeper(calm);
  // Found once, then its download stalls and fails: no registration of it is ever written.
  feeds_.Handle("/flood", [this](const FixtureRequest&) {
    if (feeds_.RequestCount("/flood") == 1) return oneItemFeed("Flood");
    gate_.Pass();
    FixtureResponse failed;
    failed.status = 500;
    failed.reason = "Internal Server Error";
    return failed;
  });
  gate_.Close();

  constexpr int kCalls = 1100;
  const std::string request = "GET /create?url=" + feeds_.Url("/flood") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<Loopback>> calls;  // each call its own connection
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Loopback>(port_));
    ASSERT_TRUE(calls.back()->ok() && calls.back()->Send(request)) << "call " << i;
  }
  // The second download has begun, and the callers that came meanwhile share it.
  ASSERT_TRUE(tavrin_test::eventually([&] { return feeds_.RequestCount("/flood") >= 2; }, 20s));
  // The handler workers have been started and taken their calls.
  (void)tavrin_test::eventually([&] { return tavrin_->Threads() >= 64; }, 5s);
  // Another visitor registers meanwhile: it waits its turn and is not lost.
  Loopback other(port_);
  ASSERT_TRUE(other.Send("GET /create?url=" + feeds_.Url("/calm") +
                         "?other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));

  Figures figures;
  for (int round = 0; round < 3; ++round) probeNormalClient(*tavrin_, port_, calm, figures);
  report("1,100 registrations", *tavrin_, figures);

  gate_.Open();
  const auto deadline = Clock::now() + 60s;
  int answered = 0;
  for (auto& call : calls) {
    std::string answer;
    while (call->Receive(answer, deadline)) {
    }
    answered += answer.starts_with("HTTP/1.1 ") ? 1 : 0;
  }
  EXPECT_EQ(answered, kCalls);
  std::string otherAnswer;
  while (other.Receive(otherAnswer, deadline)) {
  }
  EXPECT_TRUE(otherAnswer.starts_with("HTTP/1.1 200")) << otherAnswer;

  const std::string page = bridge_test::httpGet(port_, "/", 10s).body;
  EXPECT_NE(page.find(feeds_.Url("/calm?other")), std::string::npos);
  expectStillSubscribed(keeper_, port_, calm);
  Figures after;
  probeNormalClient(*tavrin_, port_, calm, after);
}

TEST_F(HostileFeedWork, ThousandRequestsForTwentyStalledFeeds) {
  ASSERT_NE(port_, 0) << tavrin_->allOutput();
  const std::string calm = registerFeed("/calm");
  constexpr int kFeeds = 20;
  const std::vector<std::string> keys = registerStallingFeedsAndRestart(kFeeds);
  ASSERT_NE(port_, 0) << tavrin_->allOutput();
  subscribeKeeper(calm);
  gate_.Close();

  // 1,000 REQs from 5 connections, each for one of the 20 feeds.
  constexpr int kConnections = 5;
  constexpr int kPerConnection = 200;
  std::vector<RawClient> attackers(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    ASSERT_TRUE(attackers[c].Connect(port_) && attackers[c].Handshake());
    std::string frames;
    for (int i = 0; i < kPerConnection; ++i) {
      frames += RawClient::Frame(0x1, req("a" + std::to_string(i), keys[(c + i) % kFeeds]));
    }
    ASSERT_TRUE(attackers[c].SendRaw(frames));
  }
  // Every feed's download has begun: one each, whatever the number of REQs waiting for it.
  ASSERT_TRUE(tavrin_test::eventually([&] { return stalledDownloads(kFeeds) >= kFeeds; }, 20s));
  // The workers that take the first REQs of each connection have been started.
  (void)tavrin_test::eventually([&] { return tavrin_->Threads() >= 80; }, 5s);

  Figures figures;
  for (int round = 0; round < 3; ++round) probeNormalClient(*tavrin_, port_, calm, figures);
  EXPECT_EQ(stalledDownloads(kFeeds), kFeeds);
  report("1,000 REQs for 20 stalled feeds", *tavrin_, figures);

  // Let the feeds go: every REQ of every attacker is answered, none lost.
  gate_.Open();
  for (auto& attacker : attackers) {
    int eose = 0;
    const auto deadline = Clock::now() + 60s;
    while (eose < kPerConnection) {
      auto message = attacker.ReadText(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!message) break;
      eose += message->starts_with("[\"EOSE\"") ? 1 : 0;
    }
    EXPECT_EQ(eose, kPerConnection);
  }
  expectStillSubscribed(keeper_, port_, calm);
  Figures after;
  probeNormalClient(*tavrin_, port_, calm, after);
}

TEST_F(HostileFeedWork, OneConnectionSendingLargeRequestsWithoutReading) {
  ASSERT_NE(port_, 0) << tavrin_->allOutput();
  const std::string calm = registerFeed("/calm");
  const std::vector<std::string> keys = registerStallingFeedsAndRestart(1);
  ASSERT_NE(port_, 0) << tavrin_->allOutput();
  subscribeKeeper(calm);
  gate_.Close();

  // Each REQ names the stalled feed first, then 7,000 unknown authors: about 470 KB.
  std::string frames;
  for (int i = 0; i < 8; ++i) {
    std::string big = R"(["REQ","big)" + std::to_string(i) + R"(",{"authors":[")" + keys[0] + "\"";
    char author[65];
    for (int n = 0; n < 7000; ++n) {
      std::snprintf(author, sizeof author, "%064x", n + 1);
      big += ",\"" + std::string(author) + "\"";
    }
    frames += RawClient::Frame(0x1, big + "]}]");
  }
  RawClient flood;
  ASSERT_TRUE(flood.Connect(port_, 4096) && flood.Handshake());
  const std::size_t sent = flood.SendRepeatedUntil(frames, Clock::now() + 2s);
  // 16 tasks and one held message, plus what the socket buffers take.
  EXPECT_LT(sent, 48u << 20) << sent << " bytes taken";

  Figures figures;
  for (int round = 0; round < 3; ++round) probeNormalClient(*tavrin_, port_, calm, figures);
  std::printf("large REQs: %zu MiB taken\n", sent >> 20);
  report("one connection of large REQs", *tavrin_, figures);

  gate_.Open();
  expectStillSubscribed(keeper_, port_, calm);
  Figures after;
  probeNormalClient(*tavrin_, port_, calm, after);
}

}  // namespace
