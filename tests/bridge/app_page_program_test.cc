// The real program with PAGE=app against local feeds: the page's registration, import, search
// and feed pages say what the JSON API says, a stranger's title stays text, and without PAGE
// the page is the classic one to the byte.
#include <gtest/gtest.h>

#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "nostr/nip19.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_file.h"
#include "tests/support/fixture_http_server.h"

namespace bridge {
namespace {

using bridge_test::HttpAnswer;
using bridge_test::httpGet;
using bridge_test::httpRequest;
using bridge_test::TavrinProcess;

constexpr char kSecret[] = "app page secret";
constexpr char kHostileTitle[] = "<script>alert(1)</script><img src=x onerror=alert(2)>";

std::string rss(const std::string& title) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
         "</title><link>https://blog.example/</link><item><title>Post</title>"
         "<link>https://blog.example/1</link></item></channel></rss>";
}

tavrin_test::FixtureResponse feedResponse(const std::string& title) {
  return {200, "OK", {{"Content-Type", "application/rss+xml"}}, rss(title)};
}

std::string pubkeyFor(const std::string& url) {
  return *nostr::publicKeyOf(privateKeyFromFeed(kSecret, url));
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A JSON string member's value as the API writes it (no escapes in these tests' values).
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

std::map<std::string, std::string> environment(std::map<std::string, std::string> extra) {
  extra.insert({{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}});
  extra.insert(bridge_test::kFetchLoopback);
  return extra;
}

class AppPageProgram : public testing::Test {
 protected:
  void SetUp() override {
    feeds.Serve("/feed.xml", feedResponse("First &amp; best"));
    feeds.Serve("/hostile.xml", feedResponse("&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x "
                                             "onerror=alert(2)&gt;"));
    feeds.Serve("/gone.xml", {500, "Internal Server Error", {}, "down"});
    tavrin = std::make_unique<TavrinProcess>(
        dir.path().string(),
        environment({{"PAGE", "app"}, {"PUBLIC_URL", "https://relay.example"}}));
    port = tavrin->Port();
    ASSERT_GT(port, 0) << tavrin->allOutput();
  }

  tavrin_test::FixtureHttpServer feeds;
  bridge_test::TempDir dir;
  std::unique_ptr<TavrinProcess> tavrin;
  int port = 0;
};

TEST_F(AppPageProgram, RegistrationPageShowsWhatTheApiGives) {
  const std::string url = feeds.Url("/feed.xml");
  HttpAnswer page = httpGet(port, "/register?url=" + url);
  EXPECT_EQ(page.status, 201) << page.body;
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_TRUE(holds(page.headers["content-security-policy"], "script-src 'self'"));
  const std::string api = httpGet(port, "/api/feeds/" + pubkeyFor(url)).body;
  const std::string npub = member(api, "npub");
  const std::string nprofile = member(api, "nprofile");
  ASSERT_EQ(npub, *nostr::npubEncode(pubkeyFor(url)));
  ASSERT_EQ(nprofile, *nostr::nprofileEncode({pubkeyFor(url), {"wss://relay.example"}}));
  for (const std::string& part : std::vector<std::string>{
           "<h1 id='feed-title'>First &amp; best</h1>", "href='nostr:" + npub + "'",
           "href='nostr:" + nprofile + "'", "<code id='npub'>" + npub + "</code>",
           "<code id='nip05'>" + member(api, "name") + "@relay.example</code>",
           "<code id='relay-address'>wss://relay.example</code>"}) {
    EXPECT_TRUE(holds(page.body, part)) << part << "\n" << page.body;
  }
  // The feed's own page and the front page list it the same way.
  HttpAnswer own = httpGet(port, "/feed/" + npub);
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(holds(own.body, "href='nostr:" + nprofile + "'"));
  HttpAnswer front = httpGet(port, "/");
  EXPECT_EQ(front.status, 200);
  EXPECT_TRUE(holds(front.body, "data-copy='" + npub + "'")) << front.body;
  EXPECT_TRUE(holds(front.body, "<code id='relay-address'>wss://relay.example</code>"));
  EXPECT_EQ(httpGet(port, "/feed/" + std::string(64, 'a')).status, 404);
  EXPECT_EQ(httpGet(port, "/feed/not-a-key").status, 400);
}

TEST_F(AppPageProgram, FailuresSayWhatFailedAsTheApiDoes) {
  for (const std::string& given :
       {feeds.Url("/gone.xml"), feeds.Url("/missing.xml"), std::string("ftp://x.example/")}) {
    HttpAnswer api = httpRequest(port, "POST", "/api/feeds", "{\"url\":\"" + given + "\"}",
                                 "Content-Type: application/json\r\n");
    HttpAnswer page = httpGet(port, "/register?url=" + given);
    EXPECT_EQ(page.status, api.status) << given;
    const std::string cause = member(api.body, "error");
    ASSERT_FALSE(cause.empty()) << api.body;
    EXPECT_TRUE(holds(page.body, "<strong id='cause'>" + cause + "</strong>")) << cause << "\n"
                                                                               << page.body;
  }
}

TEST_F(AppPageProgram, AStrangersTitleIsTextEverywhere) {
  const std::string url = feeds.Url("/hostile.xml");
  const std::string npub = *nostr::npubEncode(pubkeyFor(url));
  const std::string escaped =
      "&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(2)&gt;";
  for (const std::string& target : {"/register?url=" + url, std::string("/"), "/feed/" + npub,
                                    std::string("/search?q=alert")}) {
    HttpAnswer answer = httpGet(port, target);
    EXPECT_LT(answer.status, 300) << target;
    EXPECT_FALSE(holds(answer.body, kHostileTitle)) << target;
    EXPECT_FALSE(holds(answer.body, "<img")) << target;
    EXPECT_TRUE(holds(answer.body, escaped)) << target << "\n" << answer.body;
  }
}

TEST_F(AppPageProgram, UploadImportsThroughTheApiAndSearchFindsTheFeeds) {
  const std::string good = feeds.Url("/feed.xml");
  const std::string gone = feeds.Url("/gone.xml");
  const std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><body><outline xmlUrl=\"" +
                           good + "\"/><outline xmlUrl=\"" + gone + "\"/></body></opml>";
  const std::string body =
      "------b\r\nContent-Disposition: form-data; name=\"opml\"; "
      "filename=\"subs.opml\"\r\nContent-Type: text/x-opml\r\n\r\n" +
      opml + "\r\n------b--\r\n";
  HttpAnswer imported = httpRequest(port, "POST", "/import", body,
                                    "Content-Type: multipart/form-data; boundary=----b\r\n");
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_TRUE(holds(imported.body, "<p id='import-summary'>1 of 2 feeds registered.</p>"));
  EXPECT_TRUE(holds(imported.body, "data-copy='" + *nostr::npubEncode(pubkeyFor(good)) + "'"));
  EXPECT_TRUE(holds(imported.body, "http error: 500 Internal Server Error (HTTP 502)"))
      << imported.body;
  // The same document through the API registers the same and fails the same.
  HttpAnswer api = httpRequest(port, "POST", "/api/opml", opml);
  EXPECT_TRUE(
      holds(api.body, "\"status\":502,\"error\":\"http error: 500 Internal Server Error\""));
  // Not the upload form, or no OPML in it: 400, nothing registered.
  EXPECT_EQ(httpRequest(port, "POST", "/import", opml, "Content-Type: text/xml\r\n").status, 400);
  EXPECT_EQ(httpGet(port, "/import").status, 405);

  HttpAnswer byTitle = httpGet(port, "/search?q=FIRST+%26+best");
  EXPECT_TRUE(holds(byTitle.body, "<p id='search-summary'>1 feed found among 1 looked at.</p>"))
      << byTitle.body;
  EXPECT_TRUE(holds(byTitle.body, "data-copy='" + *nostr::npubEncode(pubkeyFor(good)) + "'"));
  HttpAnswer none = httpGet(port, "/search?q=podcast");
  EXPECT_TRUE(holds(none.body, "<p id='search-summary'>0 feeds found among 1 looked at.</p>"));
}

TEST(AppPageSetting, ClassicByDefaultAndABadValueEndsStartUp) {
  bridge_test::TempDir dir;
  {
    TavrinProcess tavrin(dir.path().string(), environment({}));
    ASSERT_GT(tavrin.Port(), 0) << tavrin.allOutput();
    EXPECT_EQ(httpGet(tavrin.Port(), "/").body,
              tavrin_test::readFixtureFile("bridge/page_empty.html"));
  }
  TavrinProcess bad(dir.path().string(), environment({{"PAGE", "apps"}}));
  ASSERT_EQ(bad.WaitForExit(), 1) << bad.allOutput();
  EXPECT_TRUE(
      bad.lines().back().ends_with("PAGE: unknown value \"apps\" (expected classic or app)"));
}

}  // namespace
}  // namespace bridge
