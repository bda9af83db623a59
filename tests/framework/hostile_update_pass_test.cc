// 50,000 distinct live subscriptions, and the update pass's ListeningFilters running over
// them again and again: it copies the subscriptions out under the registry lock and compares
// them outside it, so meanwhile a new connection, a REQ and a CLOSE are each answered within a
// second.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "framework/metrics.h"
#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/eventually.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;

// Watches the number of live subscriptions through the metrics sink, which the test uses to tell
// when a REQ or CLOSE has taken effect. The test first loads the server with subscriptions held by
// many connections and waits for the count to match. One thread then repeats GetListeningFilters
// while the main thread times whole connect, REQ and CLOSE cycles against it. The counter is
// atomic because the test polls it while the server runs.
class SubscriptionCount final : public quobin::MetricsSink {
 public:
  void SubscriptionsChanged(int64_t delta) override { live += delta; }
  std::atomic<int64_t> live{0};
};

std::string author(int n) {
  // 64 hex digits and the terminating NUL; zero padding keeps the length fixed, so 255 becomes 62
  // zeros and "ff".
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", n);
  return hex;
}

std::string req(const std::string& id, int n) {
  return R"(["REQ",")" + id + R"(",{"authors":[")" + author(n) + R"("]}])";
}

TEST(HostileUpdatePass, FiftyThousandSubscriptionsDoNotStallOthersDuringThePass) {
  SubscriptionCount count;
  quobin::SetMetricsSink(&count);
  {
    TestRelay relay;
    ServerRunner runner(relay, quobin::ServerOptions{});
    ASSERT_NE(runner.port(), 0);

    constexpr int kConnections = 50;
    constexpr int kPerConnection = 1000;
    constexpr int kSubscriptions = kConnections * kPerConnection;
    std::vector<RawClient> holders(kConnections);
    for (int c = 0; c < kConnections; ++c) {
      ASSERT_TRUE(holders[c].Connect(runner.port()) && holders[c].Handshake());
      std::string frames;
      for (int i = 0; i < kPerConnection; ++i) {
        frames += RawClient::Frame(0x1, req("s" + std::to_string(i), c * kPerConnection + i));
      }
      ASSERT_TRUE(holders[c].SendRaw(frames));
    }
    for (auto& holder : holders) {
      for (int i = 0; i < kPerConnection; ++i) {
        auto reply = holder.ReadText(10s);
        ASSERT_TRUE(reply && reply->starts_with("[\"EOSE\"")) << "reply " << i;
      }
    }
    ASSERT_TRUE(tavrin_test::eventually([&] { return count.live == kSubscriptions; }));

    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::atomic<std::size_t> smallest{SIZE_MAX};
    const auto passesStarted = Clock::now();
    std::thread pass([&] {
      while (!stop) {
        std::size_t found = runner.server().ListeningFilters().size();
        if (found < smallest) smallest = found;
        ++passes;
      }
    });

    std::chrono::milliseconds worst{0};
    // Probes until several whole passes, each with its copy under the lock, have run beside them.
    const auto probesEnd = Clock::now() + 60s;
    for (int round = 0; Clock::now() < probesEnd && (round < 5 || passes < 3); ++round) {
      auto started = Clock::now();
      RawClient normal;
      ASSERT_TRUE(normal.Connect(runner.port()) && normal.Handshake());
      ASSERT_TRUE(normal.SendText(req("probe", kSubscriptions + round)));
      auto reply = normal.ReadText(5s);
      EXPECT_TRUE(reply && reply->starts_with(R"(["EOSE","probe"])"));
      ASSERT_TRUE(tavrin_test::eventually([&] { return count.live == kSubscriptions + 1; }));
      ASSERT_TRUE(normal.SendText(R"(["CLOSE","probe"])"));
      ASSERT_TRUE(tavrin_test::eventually([&] { return count.live == kSubscriptions; }));
      auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      worst = std::max(worst, taken);
      EXPECT_LT(taken, 1s) << "handshake, REQ and CLOSE in round " << round;
    }
    stop = true;
    pass.join();
    const auto passing =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - passesStarted);
    EXPECT_GE(passes.load(), 3);
    EXPECT_GE(smallest.load(), std::size_t{kSubscriptions});
    std::printf(
        "%d passes over %d subscriptions in %lld ms; slowest handshake + REQ + CLOSE %lld ms\n",
        passes.load(), kSubscriptions, static_cast<long long>(passing.count()),
        static_cast<long long>(worst.count()));
  }
  quobin::SetMetricsSink(nullptr);
}

}  // namespace
}  // namespace tavrin_hostile
