#include <gtest/gtest.h>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/core/process_log.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/web_handlers.h"
#include "nostr/event.h"
#include "tests/bridge/web_parts.h"

namespace bridge {
namespace {

constexpr char kFeedUrl[] = "https://blog.example/feed.xml";
constexpr char kPageUrl[] = "https://blog.example/";
constexpr char kBrokenFeedUrl[] = "https://broken.example/feed.xml";

// Derives the key from the same secret that the harness puts into SECRET, so the result matches
// what the handler stores. The URL must be the final feed URL, not the page that led to it. A
// failed derivation is not handled here, as the result is dereferenced directly.
std::string pubkeyOf(const std::string& url) {
  return *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, url));
}

class CreateFeed : public testing::Test {
 protected:
  CreateFeed() {
    // Discovery goes by what the fetcher returns: a response with an RSS content type is itself
    // the feed, while an HTML page has to announce one in a link element.
    h.discovery.Add(kFeedUrl, {200, "OK", "application/rss+xml; charset=utf-8", "<rss/>"});
    h.discovery.Add(kPageUrl, {200, "OK", "text/html; charset=utf-8",
                               "<html><head><link rel=alternate type='application/rss+xml' "
                               "href='https://blog.example/feed.xml'></head></html>"});
    h.discovery.Add("https://gone.example/", {404, "Not Found", "text/html", "gone"});
    h.discovery.Add("https://plain.example/", {200, "OK", "text/plain", "nothing"});
    // Discovery accepts this URL by its content type, but h.feeds has no entry for it, so parsing
    // fails with the fake's 404 message. That separates "bad feed" from "couldn't find a feed
    // url".
    h.discovery.Add(kBrokenFeedUrl, {200, "OK", "application/rss+xml", "<rss"});
    h.feeds.Add(kFeedUrl, feeds::Feed{.Title = "Blog"});
  }

  quobin::HttpResponse create(const std::string& query) {
    quobin::HttpRequest request;
    request.method = "GET";
    request.path = "/create";
    request.query = query;
    request.target = "/create?" + query;
    quobin::HttpResponse response;
    handleCreateFeed(h.web, request, response);
    return response;
  }

  std::vector<std::pair<std::string, std::string>> records() {
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_TRUE(h.registry->Walk(
        [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); }));
    return out;
  }

  bridge_test::WebParts h;
};

TEST_F(CreateFeed, AnswersEveryCaseAsPlainTextWithoutTrailingNewline) {
  const std::string pubkey = pubkeyOf(kFeedUrl);
  const std::string registered = std::string("url   : ") + kFeedUrl + "\npubkey: " + pubkey;
  struct Case {
    const char* query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"", 400, "couldn't find a feed url"},
      {"other=https%3A%2F%2Fblog.example%2Ffeed.xml", 400, "couldn't find a feed url"},
      {"url=https%3A%2F%2Fgone.example%2F", 400, "couldn't find a feed url"},
      {"url=https://plain.example/", 400, "couldn't find a feed url"},
      {"url=https://unreachable.example/", 400, "couldn't find a feed url"},
      {"url=https%3A%2F%2Fbroken.example%2Ffeed.xml", 400, "bad feed: http error: 404 Not Found"},
      {"url=https%3A%2F%2Fblog.example%2Ffeed.xml", 200, registered},
      {"url=https://blog.example/feed.xml", 200, registered},
      // A page that announces the feed stores and shows the announced URL.
      {"url=https%3A%2F%2Fblog.example%2F", 200, registered},
      // The first "url" wins.
      {"url=https://blog.example/feed.xml&url=https://gone.example/", 200, registered},
      {"url=https://gone.example/&url=https://blog.example/feed.xml", 400,
       "couldn't find a feed url"},
  };
  for (const Case& c : cases) {
    quobin::HttpResponse response = create(c.query);
    EXPECT_EQ(response.status, c.status) << c.query;
    EXPECT_EQ(response.body, c.body) << c.query;
    ASSERT_EQ(response.headers.size(), 1u) << c.query;
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    EXPECT_EQ(response.headers[0].second, "text/plain; charset=utf-8");
  }
  // However often it was registered, one record, under its public key, with an empty key.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {pubkey, encodeEntity(Entity{"", kFeedUrl})}};
  EXPECT_EQ(records(), expected);
  const std::string saved =
      std::string("saved feed at url \"") + kFeedUrl + "\" as pubkey " + pubkey;
  std::size_t savedLines = 0;
  for (const std::string& line : h.log.lines()) {
    // Every failure is logged with its cause, the rest is the record's line.
    if (!line.starts_with("registration of ")) {
      EXPECT_EQ(line, saved);
      ++savedLines;
    }
    EXPECT_EQ(line.find(bridge_test::kSecret), std::string::npos);
  }
  EXPECT_EQ(savedLines, 4u);
}

TEST_F(CreateFeed, NothingIsStoredForAFeedThatDoesNotParse) {
  EXPECT_EQ(create("url=https://broken.example/feed.xml").status, 400);
  EXPECT_TRUE(records().empty());
  const std::vector<std::string> logged = {
      "registration of \"https://broken.example/feed.xml\" failed: \"http error: 404 Not Found\""};
  EXPECT_EQ(h.log.lines(), logged);
}

// What no host name can be is refused before any lookup; every other host is asked, however
// unusual the rest of its URL (the fake client refuses the connection to whatever it does not
// serve).
TEST_F(CreateFeed, OnlyAURLWhoseHostIsNoNameIsRefusedUnasked) {
  const std::string asked = "connection refused";
  const std::string refused = "not a URL: expected an http or https URL with a host name";
  const std::pair<const char*, const std::string&> cases[] = {
      {"|~/fetch_tweets.py", refused},
      {"http://|~/fetch_tweets.py", refused},
      {"http://", refused},
      {"https://:8080/feed", refused},
      {"http://a b.example/feed", refused},
      {"ftp://files.example/feed.xml", refused},
      {"javascript:alert(1)", refused},
      {"http://user@/feed", refused},
      {"files.example/feed.xml", asked},
      {"HTTPS://Files.Example:8443/feed?a=|b", asked},
      {"http://user:pw@files.example/feed", asked},
      {"http://caf\xc3\xa9.example/feed", asked},
      {"http://[::1]:8080/feed", asked},
      {"http://under_score.example/feed#top", asked},
  };
  for (const auto& [given, cause] : cases) {
    RegistrationResult result = h.web.registrar.Register(given);
    ASSERT_FALSE(result) << given;
    EXPECT_EQ(result.error().cause, cause) << given;
    EXPECT_EQ(result.error().message, "couldn't find a feed url") << given;
  }
}

TEST_F(CreateFeed, RegisteredKeyIsTheOneQueriesFind) {
  ASSERT_EQ(create("url=https://blog.example/").status, 200);
  auto value = h.registry->Get(pubkeyOf(kFeedUrl));
  ASSERT_TRUE(value);
  auto entity = decodeEntity(*value);
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->URL, kFeedUrl);
  EXPECT_EQ(entity->PrivateKey, "");
}

TEST_F(CreateFeed, RefusesURLsLongerThan8192BytesAndLogsAtMost512BytesOfOne) {
  const std::string base = "https://blog.example/feed.xml?q=";
  const std::string longest = base + std::string(8192 - base.size(), 'a');
  const std::string tooLong = longest + "a";
  for (const std::string& url : {longest, tooLong}) {
    h.discovery.Add(url, {200, "OK", "application/rss+xml", "<rss/>"});
    h.feeds.Add(url, feeds::Feed{.Title = "Long"});
  }
  const quobin::HttpResponse refused = create("url=" + tooLong);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "url too long: at most 8192 bytes");
  // A short URL whose page announces an overlong feed is refused too.
  h.discovery.Add(
      "https://long.example/",
      {200, "OK", "text/html", "<link type='application/rss+xml' href='" + tooLong + "'>"});
  EXPECT_EQ(create("url=https://long.example/").body, "feed url too long: at most 8192 bytes");
  EXPECT_TRUE(records().empty());

  // Each refusal is logged with the URL cut as the record's line cuts it.
  ASSERT_EQ(h.log.lines().size(), 2u);
  EXPECT_TRUE(h.log.lines()[0].starts_with("registration of \"" + tooLong.substr(0, 512) +
                                           "\"... (8193 bytes) failed: \"url too long"))
      << h.log.lines()[0];
  ASSERT_EQ(create("url=" + longest).status, 200);
  ASSERT_EQ(h.log.lines().size(), 3u);
  const std::string line = h.log.lines()[2];
  EXPECT_EQ(line, "saved feed at url \"" + longest.substr(0, 512) +
                      "\"... (8192 bytes) as pubkey " + pubkeyOf(longest));
}

TEST(WithDefaultScheme, OnlyAUrlWithoutASchemeGainsHttp) {
  const std::pair<const char*, const char*> cases[] = {
      {"blog.example/feed.xml", "http://blog.example/feed.xml"},
      {"localhost:8080/feed", "http://localhost:8080/feed"},
      {"127.0.0.1:8080/feed", "http://127.0.0.1:8080/feed"},
      {"[::1]:8080/feed", "http://[::1]:8080/feed"},
      {"//blog.example/feed", "http://blog.example/feed"},
      {"https://blog.example/feed", "https://blog.example/feed"},
      {"HTTP://blog.example/feed", "HTTP://blog.example/feed"},
      {"ftp://blog.example/feed", "ftp://blog.example/feed"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"mailto:someone@blog.example", "mailto:someone@blog.example"},
      {"|~/fetch_tweets.py", "http://|~/fetch_tweets.py"},
      {"", ""},
  };
  for (const auto& [given, read] : cases) EXPECT_EQ(withDefaultScheme(given), read) << given;
}

TEST(QuoteLoggedURL, CutsLongURLsAtACharacterBoundary) {
  EXPECT_EQ(quoteLoggedURL("https://a.example/"), "\"https://a.example/\"");
  // Exactly 512 bytes still fits, so neither the dots nor the size is added.
  EXPECT_EQ(quoteLoggedURL(std::string(512, 'a')), "\"" + std::string(512, 'a') + "\"");
  // "é" is two bytes; the one that would straddle the cut is left out whole.
  const std::string accented = std::string(511, 'a') + "\xc3\xa9" + "tail";
  // The accented letter takes bytes 512 and 513, so the cut moves back to 511. The size shown is
  // that of the whole input: 511 + 2 + 4 = 517.
  EXPECT_EQ(quoteLoggedURL(accented), "\"" + std::string(511, 'a') + "\"... (517 bytes)");
}

}  // namespace
}  // namespace bridge
