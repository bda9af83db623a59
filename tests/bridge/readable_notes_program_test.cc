// The real program in nip01 mode with the settings of readable notes: a bad NOTE_LENGTH ends
// start-up, a set one cuts notes after whole words, profiles name their NIP-05 address under
// PUBLIC_URL, a deletion request is refused with one prefix, and a REQ naming a key many times
// is answered once, beside a normal client.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "nostr/json_reader.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_http_server.h"

namespace bridge {
namespace {

using bridge_test::TavrinProcess;
using bridge_test::TempDir;

constexpr char kSecret[] = "readable secret";

std::map<std::string, std::string> environment(std::map<std::string, std::string> extra) {
  extra.insert(
      {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}, {"EVENT_MODE", "nip01"}});
  extra.insert(bridge_test::kFetchLoopback);
  return extra;
}

TEST(ReadableNotesProgram, ABadNoteLengthEndsStartUpWithStatusOne) {
  for (const char* value : {"0", "-1", "100001", "25O", ""}) {
    TempDir dir;
    TavrinProcess tavrin(dir.path().string(), environment({{"NOTE_LENGTH", value}}));
    ASSERT_EQ(tavrin.WaitForExit(), 1) << value << "\n" << tavrin.allOutput();
    ASSERT_FALSE(tavrin.lines().empty());
    const std::string expected =
        "NOTE_LENGTH must be a whole number of characters from 1 to "
        "100000, not \"" +
        std::string(value) + "\"";
    EXPECT_TRUE(tavrin.lines().back().ends_with(expected)) << tavrin.lines().back();
  }
}

// The events of one REQ, as JSON objects, and the message that ended them.
struct Answer {
  std::vector<nostr::Event> events;
  std::string end;
};

Answer answer(bridge_test::WsClient& ws, const std::string& request) {
  Answer out;
  EXPECT_TRUE(ws.SendText(request));
  while (auto message = ws.ReadText()) {
    auto elements = nostr::parseArrayElements(*message);
    if (!elements || elements->size() != 3 || !message->starts_with("[\"EVENT\"")) {
      out.end = *message;
      break;
    }
    if (auto event = nostr::decodeEvent((*elements)[2])) out.events.push_back(*event);
  }
  return out;
}

TEST(ReadableNotesProgram, NotesProfilesDeletionsAndRepeatedKeys) {
  tavrin_test::FixtureHttpServer feedServer;
  const std::string url = feedServer.Url("/a-rather-long-feed-name-for-incomplete-fields.xml");
  feedServer.Serve("/a-rather-long-feed-name-for-incomplete-fields.xml",
                   {200,
                    "OK",
                    {{"Content-Type", "application/rss+xml"}},
                    "<rss><channel><link>/</link><item><title>Satellite</title>"
                    "<description>&lt;p&gt;The satellite reached its orbit&lt;/p&gt;"
                    "</description><pubDate>Wed, 02 Oct 2002 08:00:00 pdt</pubDate></item>"
                    "</channel></rss>"});
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(), environment({{"NOTE_LENGTH", "30"},
                                                         {"PUBLIC_URL", "https://Relay.example"}}));
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();
  ASSERT_EQ(bridge_test::httpGet(port, "/create?url=" + url).status, 200);
  const std::string pubkey = *nostr::publicKeyOf(privateKeyFromFeed(kSecret, url));

  bridge_test::WsClient ws(port);
  ASSERT_TRUE(ws.open());
  const Answer once = answer(ws, R"(["REQ","s",{"authors":[")" + pubkey + R"("]}])");
  // The profile, the relay list PUBLIC_URL gives every feed, and the note.
  ASSERT_EQ(once.events.size(), 3u) << once.end;
  const auto ofKind = [&](int64_t kind) -> const nostr::Event& {
    return *std::ranges::find(once.events, kind, &nostr::Event::kind);
  };
  const nostr::Event& note = ofKind(1);
  const nostr::Event& profile = ofKind(0);
  EXPECT_EQ(ofKind(10002).kind, 10002);
  const std::string host = url.substr(0, url.find('/', 7));
  EXPECT_EQ(note.content, "Satellite\n\nThe satellite\xE2\x80\xA6");
  EXPECT_EQ(note.created_at.Unix(), 1033570800);  // 08:00 PDT
  // The name is cut before the word that does not fit in 40 characters.
  EXPECT_EQ(profile.content,
            R"({"about":"","name":"127.0.0.1","website":")" + host +
                R"(/","nip05":"127.0.0.1-a-rather-long-feed-name-for@relay.example","bot":true})");

  // Named 900 times (the test client writes frames below 64 KiB), the feed is answered once, and a
  // normal client meanwhile as always.
  bridge_test::WsClient normal(port);
  ASSERT_TRUE(normal.open());
  const Answer repeated = answer(ws, bridge_test::repeatedAuthors(pubkey, 900));
  EXPECT_EQ(repeated.events.size(), 3u);
  EXPECT_EQ(repeated.end, "[\"EOSE\",\"many\"]\n");
  EXPECT_EQ(
      answer(normal, R"(["REQ","n",{"authors":[")" + pubkey + R"("],"kinds":[1]}])").events.size(),
      1u);

  nostr::Event deletion{.pubkey = pubkey,
                        .created_at = nostr::Timestamp::FromUnix(1700000000),
                        .kind = nostr::kKindDeletion,
                        .tags = {{"e", note.id}}};
  ASSERT_TRUE(
      nostr::signEvent(deletion, privateKeyFromFeed(kSecret, url), nostr::EventStrings::kNip01));
  EXPECT_TRUE(
      ws.SendText("[\"EVENT\"," + nostr::encodeEvent(deletion, nostr::EventStrings::kNip01) + "]"));
  EXPECT_EQ(ws.ReadText(),
            "[\"OK\",\"" + deletion.id + "\",false,\"blocked: we can't delete any events\"]\n");
}

}  // namespace
}  // namespace bridge
