// One REQ that lists one feed's key thousands of times, against the real program: the feed is
// answered once, a limit stops it after its last event, and a client that asks for it in
// thousands of filters and does not read is closed as a slow consumer. Memory stays bounded and other clients are answered at once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/sanitized.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::Clock;
using bridge_test::eventsUntilEose;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_test::FixtureHttpServer;

using tavrin_test::kSanitized;

constexpr int kItems = 1000;
constexpr int kRepeats = 3000;

TEST(HostileQuery, OneFeedListedThousandsOfTimesStaysBounded) {
  FixtureHttpServer feeds;
  feeds.Serve("/big", bridge_test::rssWithItems(kItems));
  TempDir dir;
  TavrinProcess tavrin(dir.path(), {{"HOST", "127.0.0.1"},
                                    {"PORT", "0"},
                                    {"SECRET", "hostile-query"},
                                    bridge_test::kFetchLoopback});
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  auto created = bridge_test::httpGet(port, "/create?url=" + feeds.Url("/big"), 30s);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = bridge_test::createdKey(created);
  const std::string normal = R"(["REQ","n",{"authors":[")" + key + R"("],"limit":5}])";

  // With a limit of one, one event comes back, whatever the author list.
  {
    tavrin_hostile::RawClient ws;
    ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
    ASSERT_TRUE(ws.SendText(bridge_test::repeatedAuthors(key, kRepeats, R"(,"limit":1)")));
    EXPECT_EQ(eventsUntilEose(ws, 10s), 1);
  }
  // Without one, the feed's profile and notes, once.
  {
    tavrin_hostile::RawClient ws;
    ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
    ASSERT_TRUE(ws.SendText(bridge_test::repeatedAuthors(key, kRepeats)));
    EXPECT_EQ(eventsUntilEose(ws, 10s), kItems + 1);
  }

  // A client that asks for all three million events and reads none of them.
  tavrin_hostile::RawClient hog;
  ASSERT_TRUE(hog.Connect(port, 4096) && hog.Handshake());
  ASSERT_TRUE(hog.SendText(bridge_test::repeatedFilters(key, kRepeats)));
  // Meanwhile a normal client and a visitor are answered within a second.
  for (int round = 0; round < 3; ++round) {
    tavrin_hostile::RawClient ws;
    ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
    const auto started = Clock::now();
    ASSERT_TRUE(ws.SendText(normal));
    EXPECT_EQ(eventsUntilEose(ws, 5s), 5);
    EXPECT_LT(Clock::now() - started, 1s);
    const auto pageStarted = Clock::now();
    EXPECT_EQ(bridge_test::httpGet(port, "/", 5s).status, 200);
    EXPECT_LT(Clock::now() - pageStarted, 1s);
  }
  // The hog is closed as a slow consumer once its unsent bytes pass the bound.
  EXPECT_TRUE(hog.WaitClosed(30s));

  tavrin_hostile::RawClient after;
  ASSERT_TRUE(after.Connect(port) && after.Handshake() && after.SendText(normal));
  EXPECT_EQ(eventsUntilEose(after, 5s), 5);
  const std::size_t peak = tavrin.PeakResidentBytes();
  std::printf("peak resident memory %zu MiB\n", peak >> 20);
  if (!kSanitized) {
    EXPECT_LT(peak, 256u << 20);
  }
}

}  // namespace
