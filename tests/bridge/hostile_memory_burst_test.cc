// After a burst, against the real program: thirty clients that ask for millions of events and
// read none fill their send queues to the slow-consumer bound and are closed. Their memory goes
// back to the system within seconds (the allocator purges freed pages in the background), and
// the program serves afterwards. Only where the program links jemalloc (not in sanitizer builds).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/fixture_http_server.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::Clock;
using bridge_test::TavrinProcess;

constexpr int kHogs = 30;

TEST(HostileMemoryBurst, MemoryOfABurstGoesBack) {
  tavrin_test::FixtureHttpServer feeds;
  feeds.Serve("/big", bridge_test::rssWithItems(1000));
  bridge_test::TempDir dir;
  TavrinProcess tavrin(dir.path(), {{"HOST", "127.0.0.1"},
                                    {"PORT", "0"},
                                    {"SECRET", "hostile-burst"},
                                    bridge_test::kFetchLoopback});
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  if (!tavrin.MapsLibrary("libjemalloc")) GTEST_SKIP() << "this build of tavrin has no jemalloc";
  auto created = bridge_test::httpGet(port, "/create?url=" + feeds.Url("/big"), 30s);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = bridge_test::createdKey(created);
  const std::string normal = R"(["REQ","n",{"authors":[")" + key + R"("],"limit":5}])";
  {
    tavrin_hostile::RawClient ws;  // the feed is downloaded and signed once, before the burst
    ASSERT_TRUE(ws.Connect(port) && ws.Handshake() && ws.SendText(normal));
    ASSERT_EQ(bridge_test::eventsUntilEose(ws, 10s), 5);
  }
  std::this_thread::sleep_for(1500ms);  // the allocator's delay for freed pages
  const std::size_t before = tavrin.ResidentBytes();

  std::vector<tavrin_hostile::RawClient> hogs(kHogs);
  const std::string everything = bridge_test::repeatedFilters(key, 3000);
  for (auto& hog : hogs) {
    ASSERT_TRUE(hog.Connect(port, 4096) && hog.Handshake() && hog.SendText(everything));
  }
  for (auto& hog : hogs) EXPECT_TRUE(hog.WaitClosed(30s));
  const std::size_t peak = tavrin.PeakResidentBytes();
  // More than the test then lets the program keep, so that giving it back means something; on
  // two cores the hogs are closed one after another and the peak stays near 80 MiB above.
  EXPECT_GT(peak, before + (64u << 20)) << "the burst did not take memory";

  std::size_t now = tavrin.ResidentBytes();
  for (const auto deadline = Clock::now() + 10s;
       now > before + (48u << 20) && Clock::now() < deadline; now = tavrin.ResidentBytes()) {
    std::this_thread::sleep_for(100ms);
  }
  std::printf("resident memory: %zu MiB before, peak %zu MiB, %zu MiB after\n", before >> 20,
              peak >> 20, now >> 20);
  EXPECT_LT(now, before + (48u << 20));

  tavrin_hostile::RawClient after;
  ASSERT_TRUE(after.Connect(port) && after.Handshake() && after.SendText(normal));
  EXPECT_EQ(bridge_test::eventsUntilEose(after, 5s), 5);
}

}  // namespace
