// The program's stop on SIGTERM and SIGINT, seen by its clients: every WebSocket gets a close
// frame with 1001 after whole messages only, the process ends with status 0 within its bound,
// and what was stored before the stop is there after a restart. A second signal ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "nostr/json_reader.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::TavrinProcess;
using bridge_test::WsClient;

constexpr char kSecret[] = "clean-stop-secret";
// The program's own bound is 10 s; the rest is room for a loaded machine.
constexpr auto kExitWait = 20s;

std::map<std::string, std::string> tavrinEnv() {
  return {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}, bridge_test::kFetchLoopback};
}

std::string feedOf(int items, std::size_t textBytes) {
  // Dated, so that each event is signed once and its signature stored.
  std::string rss =
      "<rss version=\"2.0\"><channel><title>Stop</title>"
      "<pubDate>Mon, 06 Sep 2021 16:45:00 GMT</pubDate>";
  const std::string text(textBytes, 'x');
  for (int i = 0; i < items; ++i) {
    rss += "<item><title>item " + std::to_string(i) + "</title><link>https://stop.example/" +
           std::to_string(i) +
           "</link><pubDate>Mon, 06 Sep 2021 16:45:00 GMT</pubDate><description>" + text +
           "</description></item>";
  }
  return rss + "</channel></rss>";
}

std::string reqFor(const std::string& url) {
  const std::string pubkey = *nostr::publicKeyOf(bridge::privateKeyFromFeed(kSecret, url));
  return R"(["REQ","s",{"authors":[")" + pubkey + R"("]}])";
}

// What a client read up to the end of its connection.
struct Received {
  int events = 0;
  bool eose = false;
  bool allWhole = true;  // every text message a whole EVENT or EOSE array
  int closeCode = 0;     // 0: no close frame
  std::size_t leftover = 0;
};

Received readToTheEnd(WsClient& ws) {
  Received got;
  while (auto frame = ws.ReadFrame(kExitWait)) {
    if (frame->first == 0x8) {
      const std::string& body = frame->second;
      got.closeCode = body.size() >= 2 ? (static_cast<unsigned char>(body[0]) << 8) |
                                             static_cast<unsigned char>(body[1])
                                       : 1005;
      break;
    }
    if (frame->first != 0x1) continue;
    const auto elements = nostr::parseArrayElements(frame->second);
    if (!elements || elements->empty()) {
      got.allWhole = false;
    } else if ((*elements)[0] == "\"EVENT\"" && elements->size() == 3) {
      ++got.events;
    } else if ((*elements)[0] == "\"EOSE\"") {
      got.eose = true;
    } else {
      got.allWhole = false;
    }
  }
  got.leftover = ws.BufferedBytes();
  return got;
}

std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(CleanStop, SubscribersSeeGoingAwayAfterWholeMessagesAndTheStoresSurvive) {
  tavrin_test::FixtureHttpServer feeds;
  feeds.Serve("/small.xml", {200, "OK", {{"Content-Type", "application/rss+xml"}}, feedOf(3, 10)});
  // About 6 MB of events: more than the socket buffers take while the client does not read,
  // less than the 8 MiB a connection may have unsent.
  feeds.Serve("/large.xml",
              {200, "OK", {{"Content-Type", "application/rss+xml"}}, feedOf(10000, 500)});
  bridge_test::TempDir dir;
  const std::string small = feeds.Url("/small.xml");
  const std::string large = feeds.Url("/large.xml");
  {
    TavrinProcess tavrin(dir.path().string(), tavrinEnv());
    const int port = tavrin.Port();
    ASSERT_GT(port, 0) << tavrin.allOutput();
    ASSERT_EQ(bridge_test::httpGet(port, "/create?url=" + small, 20s).status, 200);
    ASSERT_EQ(bridge_test::httpGet(port, "/create?url=" + large, 20s).status, 200);

    // An open subscription, answered to its EOSE.
    WsClient subscribed(port);
    ASSERT_TRUE(subscribed.open());
    ASSERT_TRUE(subscribed.SendText(reqFor(small)));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(subscribed.ReadText(20s));  // profile, 3 notes, EOSE
    // A REQ whose answer is still being written when the signal comes: once its first event is
    // there the client reads no more until then, through a small receive buffer, so most of the
    // answer waits in the relay.
    WsClient busy(port, nullptr, "", 16 * 1024);
    ASSERT_TRUE(busy.open());
    ASSERT_TRUE(busy.SendText(reqFor(large)));
    auto first = busy.ReadText(20s);
    ASSERT_TRUE(first && first->starts_with("[\"EVENT\"")) << first.value_or("nothing");
    // And one that never reads again: it holds up the stop for its close frame's second only.
    WsClient stalled(port, nullptr, "", 4096);
    ASSERT_TRUE(stalled.open());
    ASSERT_TRUE(stalled.SendText(reqFor(large)));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(tavrin.Signal(SIGTERM));
    const Received quiet = readToTheEnd(subscribed);
    const Received answer = readToTheEnd(busy);
    EXPECT_EQ(quiet.closeCode, 1001);
    EXPECT_TRUE(quiet.allWhole);
    EXPECT_EQ(quiet.leftover, 0u);
    // Whole messages, then the close frame; the answer may or may not have reached its EOSE.
    EXPECT_EQ(answer.closeCode, 1001);
    EXPECT_TRUE(answer.allWhole);
    EXPECT_EQ(answer.leftover, 0u);
    if (answer.eose) {
      EXPECT_EQ(answer.events, 10000);  // and the first one
    }

    EXPECT_EQ(tavrin.WaitForExit(kExitWait), 0) << tavrin.allOutput();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kExitWait);
    EXPECT_TRUE(tavrin.WaitForLine("stopping on SIGTERM", 0ms)) << tavrin.allOutput();
    EXPECT_TRUE(tavrin.WaitForLine("stopped", 0ms)) << tavrin.allOutput();
  }
  // The signatures written before the stop are in the store: the restarted program signs none
  // of the small feed's events again.
  TavrinProcess again(dir.path().string(), tavrinEnv());
  const int port = again.Port();
  ASSERT_GT(port, 0) << again.allOutput();
  WsClient ws(port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.SendText(reqFor(small)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ws.ReadText(20s));
  auto values = samples(bridge_test::httpGet(port, "/metrics").body);
  EXPECT_EQ(values["tavrin_signatures_made_total"], 0);
  EXPECT_EQ(values["tavrin_signatures_reused_total"], 4);
}

TEST(CleanStop, SigintStopsTheSameWayAndASecondSignalEndsAtOnce) {
  bridge_test::TempDir dir;
  {
    TavrinProcess tavrin(dir.path().string(), tavrinEnv());
    const int port = tavrin.Port();
    ASSERT_GT(port, 0) << tavrin.allOutput();
    WsClient idle(port);
    ASSERT_TRUE(idle.open());
    ASSERT_TRUE(tavrin.Signal(SIGINT));
    EXPECT_EQ(readToTheEnd(idle).closeCode, 1001);
    EXPECT_EQ(tavrin.WaitForExit(kExitWait), 0) << tavrin.allOutput();
    EXPECT_TRUE(tavrin.WaitForLine("stopping on SIGINT", 0ms)) << tavrin.allOutput();
  }
  // A stop held up by a request in flight (a registration whose feed server never answers),
  // then a second signal: status 1 at once, saying why.
  tavrin_test::FixtureHttpServer stalling;
  stalling.Serve("/feed.xml", {.body = "<rss", .stallBody = true, .announcedLength = 1000});
  TavrinProcess tavrin(dir.path().string(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();
  std::thread registration([port, url = stalling.Url("/feed.xml")] {
    bridge_test::httpGet(port, "/create?url=" + url, 20s);
  });
  ASSERT_TRUE(tavrin_test::eventually([&] { return stalling.RequestCount("/feed.xml") > 0; }));
  ASSERT_TRUE(tavrin.Signal(SIGTERM));
  ASSERT_TRUE(tavrin.WaitForLine("stopping on SIGTERM"));
  ASSERT_TRUE(tavrin.Signal(SIGTERM));
  EXPECT_EQ(tavrin.WaitForExit(kExitWait), 1) << tavrin.allOutput();
  EXPECT_TRUE(tavrin.WaitForLine("stop cut short: a second SIGTERM", 0ms)) << tavrin.allOutput();
  registration.join();
}

}  // namespace
