// Registrations that wait on stalling feeds, against the real program: 320 registrations from 40
// loopback addresses (each at its bound of 8 at once), every one found and then stalled in its
// feed's download, on ten feed servers of their own addresses (32 each, within the fetch
// engine's bounds per name and per address, so that all stall at once rather than queue).
// Meanwhile the page, a normal client's REQ for a cached feed and another visitor's
// registration are answered in time and the process holds fewer than 200 threads; once the
// feeds answer, every registration is answered.
//
// It needs the feed parser's downloads to hold no thread of their caller's; with a parser that
// waits (the interface's default) it is skipped. TAVRIN_COMPARE_BINARY, when set, runs it
// against that build instead, for its figures (an older build is expected to fail).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "feeds/feed_parser.h"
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
using bridge_test::Gate;
using bridge_test::Loopback;
using bridge_test::raiseDescriptorLimit;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_hostile::RawClient;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureRequest;
using tavrin_test::oneItemFeed;

// The parser declares requestFeed itself, rather than inheriting the default that waits.
constexpr bool kFeedsWithoutWaiting = !std::is_same_v<decltype(&feeds::FeedParser::requestFeed),
                                                      decltype(&feeds::FeedSource::requestFeed)>;

constexpr int kAddresses = 40;
constexpr int kEach = 8;
constexpr int kRegistrations = kAddresses * kEach;
constexpr int kFeedServers = 10;
constexpr std::size_t kThreadBound = 200;
constexpr auto kNormalAnswer = 1s;
constexpr auto kNormalRegistration = 5s;

// Feeds "/stall?..." that answer their first request (discovery finds them) and stall the
// later ones (the registration's download) until the gate opens, on `address`.
struct StallingAfterDiscovery {
  StallingAfterDiscovery(Gate& opens, const std::string& address) : gate(opens), server(address) {
    server.Handle("/stall", [this](const FixtureRequest& request) {
      bool seen = false;
      {
        std::lock_guard lock(mutex);
        seen = !found.insert(request.query).second;
      }
      if (seen) gate.Pass();
      return oneItemFeed("Stalled " + request.query);
    });
  }
  int Found() {
    std::lock_guard lock(mutex);
    return static_cast<int>(found.size());
  }
  // Downloads stalled: the requests beyond each feed's first.
  int Stalled() {
    const int requests = server.RequestCount("/stall");
    return requests - Found();
  }

  Gate& gate;  // outlives the server, whose handlers wait on it
  std::mutex mutex;
  std::set<std::string> found;
  FixtureHttpServer server;
};

std::string createRequest(const std::string& url) {
  return "GET /create?url=" + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string req(const std::string& id, const std::string& author) {
  return R"(["REQ",")" + id + R"(",{"authors":[")" + author + R"("]}])";
}

TEST(HostileRegistrationWait, RegistrationsWaitingOnStallingFeedsHoldNoThread) {
  if (!kFeedsWithoutWaiting) GTEST_SKIP() << "the feed parser waits for its downloads";
  raiseDescriptorLimit();
  Gate gate{false};
  std::vector<std::unique_ptr<StallingAfterDiscovery>> stalling;
  for (int s = 0; s < kFeedServers; ++s) {
    stalling.push_back(
        std::make_unique<StallingAfterDiscovery>(gate, "127.0.1." + std::to_string(1 + s)));
  }
  auto total = [&](int (StallingAfterDiscovery::*count)()) {
    int sum = 0;
    for (auto& feeds : stalling) sum += ((*feeds).*count)();
    return sum;
  };
  FixtureHttpServer calmServer("127.0.0.2");
  calmServer.Handle("/calm", [](const FixtureRequest&) { return oneItemFeed("Calm"); });
  TempDir dir;
  TavrinProcess tavrin(dir.path(),
                       {{"HOST", "127.0.0.1"},
                        {"PORT", "0"},
                        {"SECRET", "hostile-registration-wait"},
                        bridge_test::kFetchLoopback,
                        {"REGISTRATIONS_PER_MINUTE", "0"}},
                       binaryUnderTest());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const bridge_test::HttpAnswer calm =
      bridge_test::httpGet(port, "/create?url=" + calmServer.Url("/calm"));
  ASSERT_EQ(calm.status, 200) << calm.body;
  const std::string calmKey = bridge_test::createdKey(calm);

  std::vector<std::unique_ptr<Loopback>> calls;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < kEach; ++i) {
      calls.push_back(std::make_unique<Loopback>(port, source.c_str()));
      const int n = a * kEach + i;
      ASSERT_TRUE(calls.back()->ok() &&
                  calls.back()->Send(createRequest(
                      stalling[n % kFeedServers]->server.Url("/stall?" + std::to_string(n)))));
    }
  }
  // Every feed was found, and every registration waits on its download.
  ASSERT_TRUE(tavrin_test::eventually(
      [&] {
        return total(&StallingAfterDiscovery::Found) == kRegistrations &&
               total(&StallingAfterDiscovery::Stalled) == kRegistrations;
      },
      30s))
      << total(&StallingAfterDiscovery::Found) << " feeds found, "
      << total(&StallingAfterDiscovery::Stalled) << " downloads stalled";
  std::size_t threads = 0;
  Clock::duration worst{};
  auto timed = [&](const char* what, Clock::duration bound, auto call) {
    const auto started = Clock::now();
    call();
    const auto took = Clock::now() - started;
    EXPECT_LT(took, bound) << what;
    worst = std::max(worst, took);
    threads = std::max(threads, tavrin.Threads());
  };
  for (int round = 0; round < 3; ++round) {
    timed("page", kNormalAnswer,
          [&] { EXPECT_EQ(bridge_test::httpGet(port, "/", 5s).status, 200); });
    timed("REQ", kNormalAnswer, [&] {
      RawClient ws;
      ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
      ASSERT_TRUE(ws.SendText(req("normal", calmKey)));
      EXPECT_EQ(bridge_test::eventsUntilEose(ws, 5s), 2);
    });
    timed("registration", kNormalRegistration, [&] {
      const auto other = bridge_test::httpGet(
          port, "/create?url=" + calmServer.Url("/calm?other" + std::to_string(round)), 10s);
      EXPECT_EQ(other.status, 200) << other.body;
    });
  }
  std::printf(
      "%d registrations waiting on stalling feeds (%d downloads stalled): %s: at most %zu "
      "threads, slowest normal answer %lld ms\n",
      kRegistrations, total(&StallingAfterDiscovery::Stalled), binaryUnderTest(), threads,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
  EXPECT_LT(threads, kThreadBound);

  gate.Open();
  const auto deadline = Clock::now() + 60s;
  int registered = 0;
  for (auto& call : calls) {
    std::string answer;
    while (call->Receive(answer, deadline)) {
    }
    registered += answer.starts_with("HTTP/1.1 200 ") ? 1 : 0;
  }
  EXPECT_EQ(registered, kRegistrations);
}

}  // namespace
