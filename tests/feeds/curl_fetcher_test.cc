#include "feeds/curl_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture_http_server.h"
#include "tests/support/test_fetch_engine.h"

namespace feeds {
namespace {

using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureRequest;
using tavrin_test::FixtureResponse;
using ::testing::HasSubstr;

FixtureResponse response(int status, std::string reason, std::string body = {}) {
  FixtureResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// The reason stays "Found" whatever status is passed, so a test that cares about it must overwrite
// it afterwards. The location goes into the header as given and may be a path or a full URL.
FixtureResponse redirectTo(const std::string& location, int status = 302) {
  FixtureResponse r = response(status, "Found");
  r.headers.emplace_back("Location", location);
  return r;
}

FetchOptions shortOptions() {
  FetchOptions options;
  options.totalTimeout = std::chrono::seconds(10);
  return options;
}

TEST(CurlFetcherTest, ReturnsStatusReasonAndContentTypeAsSent) {
  struct Case {
    int status;
    std::string reason;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {200, "OK", "application/rss+xml; charset=utf-8", "<rss/>"},
      {404, "Not Found", "text/plain", "missing"},
      {418, "I'm A Little Teapot", "", ""},
      {503, "Service  Unavailable Today", "text/html", "<p>later</p>"},
      {299, "Fine", "application/json", "{}"},
  };
  FixtureHttpServer server;
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), shortOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FixtureResponse r = response(c.status, c.reason, c.body);
    if (!c.contentType.empty()) r.headers.emplace_back("Content-Type", c.contentType);
    server.Serve("/doc", r);
    auto got = fetcher.Get(server.Url("/doc?x=1"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_EQ(got->contentType, c.contentType);
    EXPECT_EQ(got->body, c.body);
  }
}

// The address the answer came from, also for a "*.localhost" name, which libcurl resolves to
// loopback itself, and after a redirect: the final hop's.
TEST(CurlFetcherTest, NamesTheAddressTheAnswerCameFrom) {
  FixtureHttpServer server;
  server.Serve("/doc", response(200, "OK", "<rss/>"));
  server.Serve("/moved", redirectTo(server.Url("/doc")));
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), shortOptions());
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {server.Url("/doc"), "http://feed7.localhost:" + port + "/doc",
                                 "http://other.localhost:" + port + "/moved"}) {
    auto got = fetcher.Get(url);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error().message();
    EXPECT_EQ(got->status, 200) << url;
    EXPECT_EQ(got->primaryAddress, "127.0.0.1") << url;
  }
}

TEST(CurlFetcherTest, SendsPlainGetWithConfiguredUserAgentOnly) {
  FixtureHttpServer server;
  server.Serve("/feed", response(200, "OK", "x"));
  FetchOptions withAgent = shortOptions();
  withAgent.userAgent = "tavrin/1.0";
  ASSERT_TRUE(
      CurlFetcher(tavrin_test::testFetchEngine(), withAgent).Get(server.Url("/feed")).has_value());
  auto request = server.LastRequest("/feed");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->Header("User-Agent"), "tavrin/1.0");
  EXPECT_THAT(request->Header("Accept-Encoding"), HasSubstr("gzip"));

  ASSERT_TRUE(CurlFetcher(tavrin_test::testFetchEngine(), shortOptions())
                  .Get(server.Url("/feed"))
                  .has_value());
  request = server.LastRequest("/feed");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Header("User-Agent"), "");
}

TEST(CurlFetcherTest, DecodesGzipBodies) {
  FixtureHttpServer server;
  FixtureResponse r = response(200, "OK", std::string(5000, 'a') + "<rss>tail</rss>");
  r.gzip = true;
  server.Serve("/gz", r);
  auto got = CurlFetcher(tavrin_test::testFetchEngine(), shortOptions()).Get(server.Url("/gz"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->body, std::string(5000, 'a') + "<rss>tail</rss>");
}

TEST(CurlFetcherTest, FollowsRedirectsAndReportsTheFinalResponse) {
  FixtureHttpServer server;
  FixtureResponse first = redirectTo("/second", 301);
  first.reason = "Moved For Good";
  first.headers.emplace_back("Content-Type", "text/html");
  server.Serve("/first", first);
  server.Serve("/second", redirectTo(server.Url("/final"), 307));
  FixtureResponse final = response(404, "Gone Fishing", "nothing");
  server.Serve("/final", final);

  auto got = CurlFetcher(tavrin_test::testFetchEngine(), shortOptions()).Get(server.Url("/first"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->reason, "Gone Fishing");
  EXPECT_EQ(got->contentType, "");
  EXPECT_EQ(got->body, "nothing");
}

TEST(CurlFetcherTest, AllowsTenRedirectsAndFailsOnTheEleventh) {
  FixtureHttpServer server;
  for (int i = 0; i < 11; ++i) {
    server.Serve("/hop" + std::to_string(i), redirectTo("/hop" + std::to_string(i + 1)));
  }
  server.Serve("/hop11", response(200, "OK", "arrived"));
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), shortOptions());

  auto ten = fetcher.Get(server.Url("/hop1"));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = fetcher.Get(server.Url("/hop0"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_THAT(eleven.error().message(), HasSubstr("redirects"));
}

TEST(CurlFetcherTest, RedirectLoopEndsWithAnError) {
  FixtureHttpServer server;
  server.Serve("/loop", redirectTo("/loop"));
  auto got = CurlFetcher(tavrin_test::testFetchEngine(), shortOptions()).Get(server.Url("/loop"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("redirects"));
  EXPECT_EQ(server.RequestCount("/loop"), 11);
}

TEST(CurlFetcherTest, RefusesSchemesOtherThanHttpAndHttps) {
  FixtureHttpServer server;
  server.Serve("/to-file", redirectTo("file:///etc/passwd"));
  server.Serve("/to-ftp", redirectTo("ftp://127.0.0.1/x"));
  const std::string urls[] = {
      "file:///etc/passwd",
      "ftp://127.0.0.1/feed",
      "gopher://127.0.0.1/",
      "not a url at all",
      "http://",
      server.Url("/to-file"),
      server.Url("/to-ftp"),
  };
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), shortOptions());
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto got = fetcher.Get(url);
    ASSERT_FALSE(got.has_value()) << got->body;
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST(CurlFetcherTest, UnsupportedSchemeErrorIsTheClientsText) {
  auto got =
      CurlFetcher(tavrin_test::testFetchEngine(), shortOptions()).Get("ftp://127.0.0.1/feed");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("ftp"));
}

TEST(CurlFetcherTest, EnforcesTheBodyLimitWhileReceiving) {
  struct Case {
    const char* name;
    FixtureResponse response;
  };
  FixtureResponse announced = response(200, "OK", "0123456789");
  announced.announcedLength = 50u << 20;  // a 50 MiB body
  FixtureResponse bomb = response(200, "OK", std::string(200000, '\0'));
  bomb.gzip = true;  // a few hundred bytes on the wire
  FixtureResponse justOver = response(200, "OK", std::string(4097, 'x'));
  const Case cases[] = {{"announced", announced}, {"gzip", bomb}, {"just over", justOver}};

  FixtureHttpServer server;
  FetchOptions options = shortOptions();
  options.maxBodyBytes = 4096;
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Serve("/big", c.response);
    auto got = fetcher.Get(server.Url("/big"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "response body exceeds the limit of 4096 bytes");
  }
  server.Serve("/fits", response(200, "OK", std::string(4096, 'x')));
  auto fits = fetcher.Get(server.Url("/fits"));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 4096u);
}

TEST(CurlFetcherTest, StalledBodyHitsTheTotalTimeout) {
  FixtureHttpServer server;
  FixtureResponse stalled = response(200, "OK", std::string(1000, 'x'));
  stalled.stallBody = true;
  server.Serve("/stall", stalled);
  FetchOptions options;
  options.totalTimeout = std::chrono::milliseconds(300);
  auto got = CurlFetcher(tavrin_test::testFetchEngine(), options).Get(server.Url("/stall"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
}

TEST(CurlFetcherTest, ConnectionFailureIsAnError) {
  int port = 0;
  {
    FixtureHttpServer closed;
    port = closed.port();
  }
  auto got = CurlFetcher(tavrin_test::testFetchEngine(), shortOptions())
                 .Get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().message().empty());
}

TEST(CurlFetcherTest, KeepsNoCookies) {
  FixtureHttpServer server;
  FixtureResponse setter = response(200, "OK", "set");
  setter.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  server.Serve("/set", setter);
  server.Serve("/check", response(200, "OK", "check"));
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), shortOptions());
  ASSERT_TRUE(fetcher.Get(server.Url("/set")).has_value());
  ASSERT_TRUE(fetcher.Get(server.Url("/check")).has_value());
  auto request = server.LastRequest("/check");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Header("Cookie"), "");
}

TEST(CurlFetcherTest, HonoursTheProxyEnvironment) {
  FixtureHttpServer proxy;
  proxy.Serve("http://feeds.example.invalid/rss", response(200, "OK", "via proxy"));
  ::setenv("http_proxy", proxy.Url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto got = CurlFetcher(tavrin_test::testFetchEngine(), shortOptions())
                 .Get("http://feeds.example.invalid/rss");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->body, "via proxy");
}

TEST(CurlFetcherTest, ReusesConnectionsAcrossCalls) {
  FixtureHttpServer server;
  server.Serve("/a", response(200, "OK", "a"));
  server.Serve("/b", response(404, "Not Found", "b"));
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), shortOptions());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fetcher.Get(server.Url("/a")).has_value());
    ASSERT_TRUE(fetcher.Get(server.Url("/b")).has_value());
  }
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(CurlFetcherTest, ServesManyThreadsAtOnce) {
  FixtureHttpServer server;
  server.Handle("/echo",
                [](const FixtureRequest& request) { return response(200, "OK", request.query); });
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), shortOptions());
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string query = std::to_string(t) + "-" + std::to_string(i);
        auto got = fetcher.Get(server.Url("/echo?" + query));
        if (!got || got->body != query) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, ::testing::Each(0));
  EXPECT_EQ(server.RequestCount("/echo"), kThreads * kCalls);
}

}  // namespace
}  // namespace feeds
