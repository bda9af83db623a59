// The real program with EVENT_MODE and TZ set: a bad mode ends start-up, and the server's local
// zone follows TZ in both modes.
#include <gtest/gtest.h>

#include <regex>

#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "nostr/json_reader.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_http_server.h"

namespace bridge {
namespace {

using bridge_test::TavrinProcess;
using bridge_test::TempDir;

constexpr char kSecret[] = "mode secret";

std::map<std::string, std::string> environment(std::map<std::string, std::string> extra) {
  extra.insert({{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}});
  extra.insert(bridge_test::kFetchLoopback);
  return extra;
}

TEST(EventModeProgram, AnUnknownModeEndsStartUpWithStatusOne) {
  for (const char* value : {"nip-01", "Classic", ""}) {
    TempDir dir;
    TavrinProcess tavrin(dir.path().string(), environment({{"EVENT_MODE", value}}));
    ASSERT_EQ(tavrin.WaitForExit(), 1) << value << "\n" << tavrin.allOutput();
    ASSERT_FALSE(tavrin.lines().empty());
    const std::string expected =
        "EVENT_MODE: unknown value \"" + std::string(value) + "\" (expected classic or nip01)";
    EXPECT_TRUE(tavrin.lines().back().ends_with(expected)) << tavrin.lines().back();
  }
}

// created_at of the first note that the program sends for a feed whose one item is dated
// "08:00:00 EST", with `env` set.
int64_t noteTimeUnder(std::map<std::string, std::string> env) {
  tavrin_test::FixtureHttpServer feedServer;
  const std::string url = feedServer.Url("/feed.xml");
  feedServer.Serve("/feed.xml", {200,
                                 "OK",
                                 {{"Content-Type", "application/rss+xml"}},
                                 "<rss><channel><title>T</title><item><title>I</title>"
                                 "<pubDate>Wed, 02 Oct 2002 08:00:00 EST</pubDate></item>"
                                 "</channel></rss>"});
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(), environment(std::move(env)));
  const int port = tavrin.Port();
  EXPECT_GT(port, 0) << tavrin.allOutput();
  EXPECT_EQ(bridge_test::httpGet(port, "/create?url=" + url).status, 200);
  const std::string pubkey = *nostr::publicKeyOf(privateKeyFromFeed(kSecret, url));
  bridge_test::WsClient ws(port);
  EXPECT_TRUE(ws.open());
  EXPECT_TRUE(ws.SendText("[\"REQ\",\"s\",{\"authors\":[\"" + pubkey + "\"],\"kinds\":[1]}]"));
  auto message = ws.ReadText();
  if (!message) return -1;
  auto elements = nostr::parseArrayElements(*message);
  if (!elements || elements->size() != 3) return -1;
  auto note = nostr::decodeEvent((*elements)[2]);
  return note ? note->created_at.Unix() : -1;
}

TEST(EventModeProgram, TheLocalZoneFollowsTzInBothModes) {
  constexpr int64_t k1300Utc = 1033563600;  // Wed, 02 Oct 2002 13:00:00 UTC
  for (const char* mode : {"classic", "nip01"}) {
    EXPECT_EQ(noteTimeUnder({{"EVENT_MODE", mode}, {"TZ", "America/New_York"}}), k1300Utc) << mode;
  }
  // A zone that does not define EST: classic reads it as UTC, nip01 as five hours west.
  EXPECT_EQ(noteTimeUnder({{"TZ", "Europe/Berlin"}}), k1300Utc - 5 * 3600);
  EXPECT_EQ(noteTimeUnder({{"EVENT_MODE", "nip01"}, {"TZ", "Europe/Berlin"}}), k1300Utc);
}

}  // namespace
}  // namespace bridge
