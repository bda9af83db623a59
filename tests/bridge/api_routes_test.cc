// The JSON API, NIP-05 names and their answers, against the real program and local feeds.
#include <gtest/gtest.h>

#include "bridge/core/feed_keys.h"
#include "bridge/web/opml_reader.h"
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

// Given to the program and also used by pubkeyFor; the two must agree, or no expected key would
// match.
constexpr char kSecret[] = "api secret";

// The title goes in unescaped, so it must not contain XML markup characters.
std::string rss(const std::string& title) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
         "</title><link>https://blog.example/</link><item><title>Post</title>"
         "<link>https://blog.example/1</link></item></channel></rss>";
}

tavrin_test::FixtureResponse feedResponse(const std::string& title) {
  return {200, "OK", {{"Content-Type", "application/rss+xml"}}, rss(title)};
}

// Derives the key a feed URL should get without asking the program, so the answers are checked
// against an independent value.
std::string pubkeyFor(const std::string& url) {
  return *nostr::publicKeyOf(privateKeyFromFeed(kSecret, url));
}

std::string jsonBody(const std::string& url) { return "{\"url\":\"" + url + "\"}"; }

class ApiRoutes : public testing::Test {
 protected:
  void SetUp() override {
    feeds.Serve("/feed.xml", feedResponse("First"));
    feeds.Serve("/news/rss", feedResponse("News"));
    feeds.Serve("/plain.txt", {200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
    feeds.Serve("/broken.xml", {200, "OK", {{"Content-Type", "application/rss+xml"}}, "<html>"});
    feeds.Serve("/gone.xml", {500, "Internal Server Error", {}, "down"});
    other.Serve("/feed.xml", feedResponse("Other"));
    start();
  }
  void start() {
    tavrin = std::make_unique<TavrinProcess>(
        dir.path().string(),
        std::map<std::string, std::string>{{"HOST", "127.0.0.1"},
                                           {"PORT", "0"},
                                           {"SECRET", kSecret},
                                           bridge_test::kFetchLoopback,
                                           {"PUBLIC_URL", "https://relay.example"}});
    port = tavrin->Port();
    ASSERT_GT(port, 0) << tavrin->allOutput();
  }
  HttpAnswer post(const std::string& target, const std::string& body) {
    return httpRequest(port, "POST", target, body, "Content-Type: application/json\r\n");
  }
  // The record the API writes for a registered feed whose title is cached.
  static std::string record(const std::string& url, const std::string& name,
                            const std::string& title) {
    const std::string pubkey = pubkeyFor(url);
    return "{\"url\":\"" + url + "\",\"pubkey\":\"" + pubkey + "\",\"npub\":\"" +
           *nostr::npubEncode(pubkey) + "\",\"nprofile\":\"" +
           *nostr::nprofileEncode({pubkey, {"wss://relay.example"}}) + "\",\"name\":\"" + name +
           "\",\"title\":\"" + title + "\"}";
  }

  tavrin_test::FixtureHttpServer feeds;
  tavrin_test::FixtureHttpServer other;
  bridge_test::TempDir dir;
  std::unique_ptr<TavrinProcess> tavrin;
  int port = 0;
};

// Registers a feed over the API, then reads it back through the older page and through the
// single-feed route.
TEST_F(ApiRoutes, PostRegistersAndAnswersTheRecord) {
  const std::string url = feeds.Url("/feed.xml");
  HttpAnswer created = post("/api/feeds", jsonBody(url));
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.headers["content-type"], "application/json");
  EXPECT_EQ(created.body, record(url, "127.0.0.1-feed.xml", "First"));
  // The same feed as the page's registration knows it.
  EXPECT_EQ(httpGet(port, "/create?url=" + url).body,
            "url   : " + url + "\npubkey: " + pubkeyFor(url));
  const std::string npub = *nostr::npubEncode(pubkeyFor(url));
  // The route takes the key as hex or as npub, and both must return the very body the registration
  // gave.
  for (const std::string& key : {pubkeyFor(url), npub}) {
    HttpAnswer one = httpGet(port, "/api/feeds/" + key);
    EXPECT_EQ(one.status, 200) << key;
    EXPECT_EQ(one.body, created.body) << key;
  }
}

TEST_F(ApiRoutes, ErrorsAreJsonWithFittingStatus) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::string closed = "http://127.0.0.1:1/feed.xml";
  const Case cases[] = {
      {"POST", "/api/feeds", "not json", 400, "the body is not JSON"},
      {"POST", "/api/feeds", "{\"url\":5}", 400, "expected {\"url\": \"...\"}"},
      {"POST", "/api/feeds", "[]", 400, "expected {\"url\": \"...\"}"},
      {"POST", "/api/feeds", jsonBody("ftp://example.com/feed"), 400,
       "url must be an http or https URL"},
      {"POST", "/api/feeds", "{\"url\":\"" + std::string(70'000, 'a') + "\"}", 400,
       "the body is larger than 64 KiB"},
      {"POST", "/api/feeds", jsonBody(feeds.Url("/plain.txt")), 422,
       "not a feed: the answer is neither a feed nor an HTML page"},
      {"POST", "/api/feeds", jsonBody(feeds.Url("/broken.xml")), 422,
       "not a feed: the body is not RSS, Atom or JSON Feed"},
      {"POST", "/api/feeds", jsonBody(feeds.Url("/gone.xml")), 502,
       "http error: 500 Internal Server Error"},
      {"POST", "/api/feeds", jsonBody(closed), 502,
       "connection refused: Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"},
      {"GET", "/api/feeds/xyz", "", 400, "expected a public key as 64 hex digits or npub"},
      {"GET", "/api/feeds/" + std::string(64, 'a'), "", 404, "no feed with this key"},
      {"GET", "/api/feeds?limit=0", "", 400, "limit must be a whole number from 1 to 1000"},
      {"GET", "/api/feeds?limit=1001", "", 400, "limit must be a whole number from 1 to 1000"},
      {"GET", "/api/feeds?limit=2x", "", 400, "limit must be a whole number from 1 to 1000"},
      {"DELETE", "/api/feeds", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = httpRequest(port, c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target.substr(0, 60);
    EXPECT_EQ(answer.headers["content-type"], "application/json") << c.target.substr(0, 60);
    std::string escaped;
    for (char ch : c.error) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_EQ(answer.body, "{\"error\":\"" + escaped + "\"}") << c.target.substr(0, 60);
  }
  // Nothing was registered by any of them.
  EXPECT_EQ(httpGet(port, "/api/feeds").body, "{\"feeds\":[],\"next\":null}");
}

// Three feeds with a limit of 2 make one full page and one last page.
TEST_F(ApiRoutes, ListingPagesInKeyOrder) {
  std::vector<std::string> urls = {feeds.Url("/feed.xml"), feeds.Url("/news/rss"),
                                   other.Url("/feed.xml")};
  for (const std::string& url : urls) ASSERT_EQ(post("/api/feeds", jsonBody(url)).status, 201);
  // Keys depend on the servers' URLs, so the order is worked out at run time by sorting on the
  // derived key.
  std::sort(urls.begin(), urls.end(),
            [](const std::string& a, const std::string& b) { return pubkeyFor(a) < pubkeyFor(b); });
  HttpAnswer first = httpGet(port, "/api/feeds?limit=2");
  EXPECT_EQ(first.status, 200);
  // The cursor is the key of the last feed on the page, here the second of three.
  const std::string next = pubkeyFor(urls[1]);
  EXPECT_NE(first.body.find("],\"next\":\"" + next + "\"}"), std::string::npos) << first.body;
  EXPECT_LT(first.body.find(urls[0]), first.body.find(urls[1]));
  EXPECT_EQ(first.body.find(urls[2]), std::string::npos);
  // `after` is exclusive: the second page starts behind the cursor, so urls[1] must not show up
  // again.
  HttpAnswer second = httpGet(port, "/api/feeds?limit=2&after=" + next);
  EXPECT_NE(second.body.find(urls[2]), std::string::npos);
  EXPECT_TRUE(second.body.ends_with("],\"next\":null}")) << second.body;
  EXPECT_EQ(second.body.find(urls[1]), std::string::npos);
}

// Two feeds compete for one name; the lookups must tell them apart, before and after a restart.
TEST_F(ApiRoutes, Nip05FindsFeedsByNameAndClashesGetASuffix) {
  const std::string first = feeds.Url("/feed.xml");
  const std::string second = other.Url("/feed.xml");  // the same host and path: the same slug
  // The order of these two posts decides the names: the first feed takes the plain slug and the
  // second gets the suffix.
  ASSERT_EQ(post("/api/feeds", jsonBody(first)).status, 201);
  ASSERT_EQ(post("/api/feeds", jsonBody(second)).status, 201);
  // The suffix is a hyphen and the first four hex digits of the feed's own key.
  const std::string clashed = "127.0.0.1-feed.xml-" + pubkeyFor(second).substr(0, 4);
  EXPECT_NE(httpGet(port, "/api/feeds/" + pubkeyFor(second)).body.find("\"name\":\"" + clashed),
            std::string::npos);
  struct Case {
    std::string query;
    std::string body;
  };
  // Builds the answer for a match, with the name as stored: the upper-case query below still
  // expects the lower-case name.
  auto found = [](const std::string& name, const std::string& pubkey) {
    return "{\"names\":{\"" + name + "\":\"" + pubkey + "\"},\"relays\":{\"" + pubkey +
           "\":[\"wss://relay.example\"]}}";
  };
  const Case cases[] = {
      {"?name=127.0.0.1-feed.xml", found("127.0.0.1-feed.xml", pubkeyFor(first))},
      {"?name=127.0.0.1-FEED.xml", found("127.0.0.1-feed.xml", pubkeyFor(first))},
      {"?name=" + clashed, found(clashed, pubkeyFor(second))},
      {"?name=nobody", "{\"names\":{}}"},
      {"", "{\"names\":{}}"},
  };
  // An unknown or absent name is still a 200 with an empty object, and each answer carries the
  // header that lets web pages of any origin read it.
  for (const Case& c : cases) {
    HttpAnswer answer = httpGet(port, "/.well-known/nostr.json" + c.query);
    EXPECT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "*") << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  // Names stay what they were after a restart.
  tavrin.reset();
  // The old process object was dropped first; the new one must load the names from the shared
  // directory. The clashing name is the telling one, since it depends on the earlier registration
  // order.
  start();
  EXPECT_EQ(httpGet(port, "/.well-known/nostr.json?name=" + clashed).body,
            found(clashed, pubkeyFor(second)));
}

TEST_F(ApiRoutes, OpmlImportRegistersEveryFeedAndExportListsThem) {
  const std::string base = feeds.Url("");
  auto document = [&base](const std::string& file) {
    std::string text = tavrin_test::readFixtureFile("bridge/opml/" + file);
    for (size_t at = text.find("BASE"); at != std::string::npos; at = text.find("BASE", at)) {
      text.replace(at, 4, base);
    }
    return text;
  };
  auto result = [&](const std::string& path, int status, const std::string& rest) {
    return "{\"xmlUrl\":\"" + base + path + "\",\"status\":" + std::to_string(status) + rest;
  };
  const std::string first = base + "/feed.xml";
  const std::string news = base + "/news/rss";
  HttpAnswer imported = post("/api/opml", document("nested_v1.opml"));
  EXPECT_EQ(imported.status, 200);
  EXPECT_EQ(imported.headers["content-type"], "application/json");
  EXPECT_EQ(imported.body,
            "{\"results\":[" +
                result("/news/rss", 201,
                       ",\"feed\":" + record(news, "127.0.0.1-news-rss", "News") + "}") +
                "," +
                result("/gone.xml", 502, ",\"error\":\"http error: 500 Internal Server Error\"}") +
                "," +
                result("/feed.xml", 201,
                       ",\"feed\":" + record(first, "127.0.0.1-feed.xml", "First") + "}") +
                "]}");
  HttpAnswer again = post("/api/opml", document("namespaced_v2.opml"));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(result("/plain.txt", 422, "")), std::string::npos) << again.body;

  HttpAnswer exported = httpGet(port, "/opml");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers["content-type"], "text/x-opml; charset=utf-8");
  auto listed = readOpml(exported.body);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> urls;
  for (const OpmlFeed& f : *listed) urls.push_back(f.xmlUrl + " " + f.title);
  std::vector<std::string> expected = {first + " First", news + " News"};
  if (pubkeyFor(news) < pubkeyFor(first)) std::swap(expected[0], expected[1]);
  EXPECT_EQ(urls, expected);

  HttpAnswer broken = post("/api/opml", "<opml><body><outline xmlUrl=\"x\">");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("{\"error\":\"broken OPML document: ")) << broken.body;
}

}  // namespace
}  // namespace bridge
