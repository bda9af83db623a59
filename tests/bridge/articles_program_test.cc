// The real program with ARTICLES: a value it cannot use ends start-up, and with EVENT_MODE=nip01
// each item with content is also a signed long-form article that REQs find by kind, by "d" and
// newest first, even when a hostile item sits beside the others.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

constexpr char kSecret[] = "article secret";

std::map<std::string, std::string> environment(std::map<std::string, std::string> extra) {
  extra.insert({{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}});
  extra.insert(bridge_test::kFetchLoopback);
  return extra;
}

TEST(ArticlesProgram, AValueItCannotUseEndsStartUpWithStatusOne) {
  const struct {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"ARTICLES", "on"}}, "ARTICLES=on needs EVENT_MODE=nip01"},
      {{{"ARTICLES", "on"}, {"EVENT_MODE", "classic"}}, "ARTICLES=on needs EVENT_MODE=nip01"},
      {{{"ARTICLES", "yes"}, {"EVENT_MODE", "nip01"}},
       "ARTICLES: unknown value \"yes\" (expected on or off)"},
      {{{"ARTICLES", ""}}, "ARTICLES: unknown value \"\" (expected on or off)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TavrinProcess tavrin(dir.path().string(), environment(c.env));
    ASSERT_EQ(tavrin.WaitForExit(), 1) << c.message << "\n" << tavrin.allOutput();
    ASSERT_FALSE(tavrin.lines().empty());
    EXPECT_TRUE(tavrin.lines().back().ends_with(c.message)) << tavrin.lines().back();
  }
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string hostileContent() {
  std::string html = "<p>[x](javascript:alert(1)) &lt;script&gt;alert(1)&lt;/script&gt;</p>";
  for (int i = 0; i < 50'000; ++i) html += "<div><b>";
  html += "deep";
  html += "<table>";
  for (int r = 0; r < 500; ++r) html += "<tr><td>c</td><td>d</td></tr>";
  return html + "</table>";
}

std::string feedDocument() {
  return "<rss xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>"
         "<title>Articles</title><link>http://blog.test/</link>"
         "<item><title>Older</title><guid>urn:older</guid>"
         "<pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate>"
         "<content:encoded><![CDATA[<h2>Older</h2><p>With <a href=\"https://blog.test/x\">a "
         "link</a>.</p>]]></content:encoded></item>"
         "<item><title>No content</title><guid>urn:plain</guid>"
         "<pubDate>Tue, 02 Jan 2024 10:00:00 GMT</pubDate><description>just a note</description>"
         "</item>"
         "<item><title>Newer</title><guid>urn:newer</guid>"
         "<pubDate>Wed, 03 Jan 2024 10:00:00 GMT</pubDate>"
         "<content:encoded><![CDATA[<ul><li>one</li><li>two</li></ul>]]></content:encoded></item>"
         "<item><title>Hostile</title><guid>urn:hostile</guid>"
         "<pubDate>Sun, 31 Dec 2023 10:00:00 GMT</pubDate><content:encoded>" +
         xmlEscaped(hostileContent()) + "</content:encoded></item></channel></rss>";
}

// The events of one REQ up to its EOSE; an empty list with `eose` false when none came.
std::vector<nostr::Event> request(bridge_test::WsClient& ws, const std::string& filter,
                                  bool& eose) {
  std::vector<nostr::Event> events;
  eose = false;
  if (!ws.SendText("[\"REQ\",\"s\"," + filter + "]")) return events;
  while (auto message = ws.ReadText(std::chrono::seconds(60))) {
    if (message->starts_with("[\"EOSE\"")) {
      eose = true;
      break;
    }
    auto elements = nostr::parseArrayElements(*message);
    if (!elements || elements->size() != 3) break;
    if (auto event = nostr::decodeEvent((*elements)[2])) events.push_back(std::move(*event));
  }
  ws.SendText("[\"CLOSE\",\"s\"]");
  return events;
}

std::string tagValue(const nostr::Event& event, std::string_view name) {
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name) return tag[1];
  }
  return {};
}

std::vector<std::string> dTags(const std::vector<nostr::Event>& events) {
  std::vector<std::string> out;
  for (const nostr::Event& event : events) out.push_back(tagValue(event, "d"));
  return out;
}

TEST(ArticlesProgram, ItemsWithContentAreServedAsArticles) {
  tavrin_test::FixtureHttpServer feedServer;
  const std::string url = feedServer.Url("/feed.xml");
  feedServer.Serve("/feed.xml",
                   {200, "OK", {{"Content-Type", "application/rss+xml"}}, feedDocument()});
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(),
                       environment({{"EVENT_MODE", "nip01"}, {"ARTICLES", "on"}}));
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();
  EXPECT_TRUE(tavrin.WaitForLine("ARTICLES=on")) << tavrin.allOutput();
  ASSERT_EQ(bridge_test::httpGet(port, "/create?url=" + url).status, 200);
  const std::string pubkey = *nostr::publicKeyOf(privateKeyFromFeed(kSecret, url));
  const std::string authors = "\"authors\":[\"" + pubkey + "\"]";
  bridge_test::WsClient ws(port);
  ASSERT_TRUE(ws.open());
  bool eose = false;

  const std::vector<nostr::Event> articles =
      request(ws, "{" + authors + ",\"kinds\":[30023]}", eose);
  ASSERT_TRUE(eose);
  EXPECT_EQ(dTags(articles), (std::vector<std::string>{"urn:newer", "urn:older", "urn:hostile"}));
  for (const nostr::Event& article : articles) {
    EXPECT_EQ(article.kind, 30023);
    EXPECT_EQ(article.pubkey, pubkey);
    EXPECT_EQ(article.id, nostr::eventId(article, nostr::EventStrings::kNip01));
    auto valid = nostr::verifySignature(article, nostr::EventStrings::kNip01);
    EXPECT_TRUE(valid && *valid);
  }
  ASSERT_EQ(articles.size(), 3u);
  EXPECT_EQ(articles[0].content, "- one\n- two");
  EXPECT_EQ(articles[1].content, "## Older\n\nWith [a link](https://blog.test/x).");
  EXPECT_EQ(tagValue(articles[1], "title"), "Older");
  EXPECT_EQ(tagValue(articles[1], "published_at"), "1704103200");
  // The hostile item's text stays text, and the rest of it is bounded.
  EXPECT_TRUE(articles[2].content.starts_with(
      "\\[x\\](javascript:alert(1)) \\<script\\>alert(1)\\</script\\>"))
      << articles[2].content.substr(0, 200);
  EXPECT_NE(articles[2].content.find("deep"), std::string::npos);

  const std::vector<nostr::Event> byD =
      request(ws, "{" + authors + ",\"kinds\":[30023],\"#d\":[\"urn:older\"]}", eose);
  EXPECT_TRUE(eose);
  EXPECT_EQ(dTags(byD), (std::vector<std::string>{"urn:older"}));
  const std::vector<nostr::Event> newest =
      request(ws, "{" + authors + ",\"kinds\":[30023],\"limit\":1}", eose);
  EXPECT_TRUE(eose);
  EXPECT_EQ(dTags(newest), (std::vector<std::string>{"urn:newer"}));

  // The notes name their articles; the note without content names none.
  const std::vector<nostr::Event> notes = request(ws, "{" + authors + ",\"kinds\":[1]}", eose);
  EXPECT_TRUE(eose);
  ASSERT_EQ(notes.size(), 4u);
  std::vector<std::string> named;
  for (const nostr::Event& note : notes) named.push_back(tagValue(note, "a"));
  const std::string prefix = "30023:" + pubkey + ":";
  EXPECT_EQ(named, (std::vector<std::string>{prefix + "urn:newer", "", prefix + "urn:older",
                                             prefix + "urn:hostile"}));
}

// Items that attack the conversion: quadratic trees, deep nesting, markup-looking text by the
// hundred kilobytes, each item's HTML at its bound. Their REQ is answered within the bound with
// articles no larger than their bound, and a client of another feed is answered meanwhile.
std::string hostileFeed() {
  std::string reopened;
  for (int i = 0; i < 900; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  while (reopened.size() < 500'000) reopened += "<p>x";
  std::string nested;
  for (int i = 0; i < 999; ++i) nested += "<blockquote>";
  while (nested.size() < 500'000) nested += "y<br>";
  const std::string stars(500'000, '*');
  std::string rss =
      "<rss xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>"
      "<title>Hostile</title>";
  for (int i = 0; i < 12; ++i) {
    const std::string& content = i % 3 == 0 ? reopened : i % 3 == 1 ? nested : stars;
    rss += "<item><title>h" + std::to_string(i) + "</title><guid>urn:h" + std::to_string(i) +
           "</guid><content:encoded>" + xmlEscaped(content) + "</content:encoded></item>";
  }
  return rss + "</channel></rss>";
}

TEST(ArticlesProgram, HostileContentIsBoundedWhileOthersAreAnswered) {
  tavrin_test::FixtureHttpServer feedServer;
  const std::string hostileUrl = feedServer.Url("/hostile.xml");
  const std::string normalUrl = feedServer.Url("/feed.xml");
  feedServer.Serve("/hostile.xml",
                   {200, "OK", {{"Content-Type", "application/rss+xml"}}, hostileFeed()});
  feedServer.Serve("/feed.xml",
                   {200, "OK", {{"Content-Type", "application/rss+xml"}}, feedDocument()});
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(),
                       environment({{"EVENT_MODE", "nip01"}, {"ARTICLES", "on"}}));
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();
  ASSERT_EQ(bridge_test::httpGet(port, "/create?url=" + normalUrl).status, 200);
  ASSERT_EQ(bridge_test::httpGet(port, "/create?url=" + hostileUrl).status, 200);
  const std::string hostileKey = *nostr::publicKeyOf(privateKeyFromFeed(kSecret, hostileUrl));
  const std::string normalKey = *nostr::publicKeyOf(privateKeyFromFeed(kSecret, normalUrl));
  // Both feeds are cached since their registration: the attacker's REQ builds and signs the
  // hostile articles while the other client asks for its feed.
  bridge_test::WsClient attacker(port);
  bridge_test::WsClient normal(port);
  ASSERT_TRUE(attacker.open());
  ASSERT_TRUE(normal.open());
  ASSERT_TRUE(attacker.SendText("[\"REQ\",\"h\",{\"authors\":[\"" + hostileKey +
                                "\"],\"kinds\":[30023]}]"));
  bool eose = false;
  const std::vector<nostr::Event> notes =
      request(normal, "{\"authors\":[\"" + normalKey + "\"],\"kinds\":[1]}", eose);
  EXPECT_TRUE(eose);
  EXPECT_EQ(notes.size(), 4u);
  std::size_t articles = 0;
  while (auto message = attacker.ReadText(std::chrono::seconds(60))) {
    if (message->starts_with("[\"EOSE\"")) break;
    auto elements = nostr::parseArrayElements(*message);
    ASSERT_TRUE(elements && elements->size() == 3) << message->substr(0, 200);
    auto article = nostr::decodeEvent((*elements)[2]);
    ASSERT_TRUE(article);
    EXPECT_LE(article->content.size(), 64u * 1024);
    auto valid = nostr::verifySignature(*article, nostr::EventStrings::kNip01);
    EXPECT_TRUE(valid && *valid);
    ++articles;
  }
  EXPECT_EQ(articles, 12u);
}

}  // namespace
}  // namespace bridge
