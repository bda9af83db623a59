#include "feeds/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "feeds/curl_fetcher.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/test_fetch_engine.h"

namespace feeds {
namespace {

using namespace std::chrono_literals;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;

// The feed field holds the expected result, with "" for none. The views point into string
// literals, which outlive the cases.
struct PageCase {
  std::string_view name;
  std::string_view html;
  std::string_view feed;
};

constexpr std::string_view kPage = "https://host/blog/post";

TEST(FeedLinkOfPage, TakesTheFirstLinkOfTheFirstFeedTypeThatHasOne) {
  // The order of types decides before the order in the document, so an RSS link beats an Atom link
  // placed ahead of it. Within one type only the first link is looked at: if its href is missing
  // or empty, the search moves on to the next type even when a second link of the same type has a
  // usable one.
  const PageCase cases[] = {
      {"rss link", R"(<link rel="alternate" type="application/rss+xml" href="https://host/rss">)",
       "https://host/rss"},
      {"rss wins over an earlier atom link",
       R"(<link type="application/atom+xml" href="/atom"><link type="application/rss+xml" href="/rss">)",
       "https://host/blog/post/rss"},
      {"table order through to the last fragment",
       R"(<link type="application/xml" href="/x"><link type="text/xml" href="/t">)"
       R"(<link type="application/feed+json" href="/j">)",
       "https://host/blog/post/j"},
      {"text/xml before application/xml",
       R"(<link type="application/xml" href="/x"><link type="text/xml" href="/t">)",
       "https://host/blog/post/t"},
      {"first rss link without href: the later one is never looked at",
       R"(<link type="application/rss+xml"><link type="application/rss+xml" href="/rss2">)"
       R"(<link type="application/atom+xml" href="/atom">)",
       "https://host/blog/post/atom"},
      {"first rss link with empty href",
       R"(<link type="application/rss+xml" href="">)"
       R"(<link type="application/rss+xml" href="/rss2"><link type="text/xml" href="/t">)",
       "https://host/blog/post/t"},
      {"rel does not matter", R"(<link rel="stylesheet" type="application/rss+xml" href="s.xml">)",
       "https://host/blog/post/s.xml"},
      {"link in the body counts", "<body><p>x</p><link type=application/rss+xml href=/b></body>",
       "https://host/blog/post/b"},
      {"document order is pre-order",
       "<body><div><div><link type=application/rss+xml href=/deep></div></div>"
       "<link type=application/rss+xml href=/shallow></body>",
       "https://host/blog/post/deep"},
      {"element and attribute names in any case",
       R"(<LINK TYPE="application/rss+xml" HREF="/upper">)", "https://host/blog/post/upper"},
      {"type is matched case-sensitively",
       R"(<link type="application/RSS+XML" href="/a"><link type="application/atom+xml" href="/b">)",
       "https://host/blog/post/b"},
      {"other elements with a type are ignored",
       R"(<a type="application/rss+xml" href="/a">x</a><link type="text/xml" href="/t">)",
       "https://host/blog/post/t"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedLinkOfPage(c.html, kPage), c.feed) << c.html;
  }
}

TEST(FeedLinkOfPage, ReturnsHttpTargetsAsWrittenAndJoinsTheRestAsPaths) {
  // The test for an absolute target is just the prefix "http", so "httpdocs/feed" comes back
  // unchanged. Anything else is treated as path segments: "//cdn.host/f.xml" loses its role as a
  // host, "../feed" removes "post", and a question mark is escaped to %3F instead of starting a
  // query. Character references are decoded before the join, so "&eacute;" ends up as %C3%A9.
  const PageCase cases[] = {
      {"https", R"(<link type="application/rss+xml" href="https://other/feed">)",
       "https://other/feed"},
      {"http", R"(<link type="application/rss+xml" href="http://other/feed">)",
       "http://other/feed"},
      {"relative but starting with http",
       R"(<link type="application/rss+xml" href="httpdocs/feed">)", "httpdocs/feed"},
      {"absolute path joined onto the page path",
       R"(<link type="application/rss+xml" href="/feed.xml">)", "https://host/blog/post/feed.xml"},
      {"protocol-relative joined as a path",
       R"(<link type="application/rss+xml" href="//cdn.host/f.xml">)",
       "https://host/blog/post/cdn.host/f.xml"},
      {"parent segment", R"(<link type="application/rss+xml" href="../feed">)",
       "https://host/blog/feed"},
      {"query joined as a path segment", R"(<link type="application/rss+xml" href="?feed=rss2">)",
       "https://host/blog/post/%3Ffeed=rss2"},
      {"character references decoded in the values",
       R"(<link type="application/rss&#43;xml" href="/feed?a=1&amp;b=caf&eacute;">)",
       "https://host/blog/post/feed%3Fa=1&b=caf%C3%A9"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedLinkOfPage(c.html, kPage), c.feed) << c.html;
  }
}

TEST(FeedLinkOfPage, FindsNothing) {
  // These are near misses: a feed-like type that is not on the list, a link without a type, and
  // markup inside a comment, which is not an element.
  const PageCase cases[] = {
      {"empty page", "", ""},
      {"no links", "<html><head><title>t</title></head><body>x</body></html>", ""},
      {"links of other types", R"(<link rel="icon" type="image/png" href="/i.png">)", ""},
      {"application/rdf+xml is no feed type", R"(<link type="application/rdf+xml" href="/r">)", ""},
      {"link without type", R"(<link rel="alternate" href="/feed">)", ""},
      {"only empty hrefs", R"(<link type="application/rss+xml" href=""><link type="text/xml">)",
       ""},
      {"link inside a comment", R"(<!-- <link type="application/rss+xml" href="/c"> -->)", ""},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedLinkOfPage(c.html, kPage), c.feed) << c.html;
  }
}

TEST(FeedLinkOfPage, AFailedJoinEndsTheSearch) {
  // The atom link would be usable, but the rss link's join fails first.
  constexpr std::string_view html =
      R"(<link type="application/rss+xml" href="feed"><link type="application/atom+xml" href="https://x/atom">)";
  // The bracket in the page URL is not closed, so nothing can be joined onto it. Unlike a missing
  // href, which passes the search on to the next type, a failed join gives the final answer.
  EXPECT_EQ(feedLinkOfPage(html, "http://[::1/page"), "");
}

// The program's discovery client, with a time limit short enough for a test, yet one that only
// a server past it reaches: a loopback exchange on a loaded machine can take a few hundred ms.
constexpr auto kDiscoveryLimit = 1s;
FetchOptions testDiscoveryOptions() {
  FetchOptions options = discoveryClientOptions();
  options.totalTimeout = kDiscoveryLimit;
  return options;
}

FixtureResponse respond(int status, std::string reason, std::string contentType,
                        std::string body = "") {
  FixtureResponse response;
  response.status = status;
  response.reason = std::move(reason);
  // An empty contentType means no header at all, which the "no content type" case depends on.
  if (!contentType.empty()) response.headers.emplace_back("Content-Type", std::move(contentType));
  response.body = std::move(body);
  return response;
}

FixtureResponse ok(std::string contentType, std::string body = "") {
  return respond(200, "OK", std::move(contentType), std::move(body));
}

FixtureResponse redirect(std::string location) {
  FixtureResponse response = respond(302, "Found", "text/html");
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// The href is relative, so the expected result shows which URL it was joined onto.
constexpr std::string_view kRssPage =
    R"(<!doctype html><html><head><link rel="alternate" type="application/rss+xml" href="feed.xml"></head></html>)";

struct ServedCase {
  std::string_view name;
  std::string path;  // requested
  // Pairs of server path and response. They are registered without a query, even where the
  // requested path has one.
  std::vector<std::pair<std::string, FixtureResponse>> served;
  std::string feedPath;  // expected result as a path on the server; "" for empty text
};

class GetFeedURL : public ::testing::Test {
 protected:
  std::string expected(const std::string& feedPath) const {
    return feedPath.empty() ? "" : server_.Url(feedPath);
  }
  FixtureHttpServer server_;
  CurlFetcher client_{tavrin_test::testFetchEngine(), testDiscoveryOptions()};
};

TEST_F(GetFeedURL, FollowsTheResponse) {
  // A feed type in the header is enough; this body would fail if it were parsed.
  const std::string notXml = "not even xml";
  // The content type counts up to its parameters and is matched by case, so "TEXT/HTML" is not
  // searched for links. The 404, 304 and 500 rows give nothing even with a feed type or a page
  // that has a link. Redirects are followed to judge the response, but the result is built on the
  // requested URL: "/go" stays "/go", and the link of the page behind "/blog/go" becomes
  // "/blog/go/feed.xml".
  std::vector<ServedCase> cases = {
      {"rss with charset",
       "/rss",
       {{"/rss", ok("application/rss+xml; charset=utf-8", notXml)}},
       "/rss"},
      {"atom", "/atom", {{"/atom", ok("application/atom+xml")}}, "/atom"},
      {"json feed", "/json", {{"/json", ok("application/feed+json")}}, "/json"},
      {"text/xml", "/t", {{"/t", ok("text/xml")}}, "/t"},
      {"application/xml", "/x", {{"/x", ok("application/xml")}}, "/x"},
      {"query kept as given", "/q?format=rss", {{"/q", ok("text/xml")}}, "/q?format=rss"},
      {"application/json", "/j", {{"/j", ok("application/json", "{}")}}, ""},
      {"application/rdf+xml", "/rdf", {{"/rdf", ok("application/rdf+xml")}}, ""},
      {"no content type", "/none", {{"/none", ok("", std::string(kRssPage))}}, ""},
      {"TEXT/HTML is not html", "/upper", {{"/upper", ok("TEXT/HTML", std::string(kRssPage))}}, ""},
      {"html page",
       "/page",
       {{"/page", ok("text/html; charset=utf-8", std::string(kRssPage))}},
       "/page/feed.xml"},
      {"html page without links", "/plain", {{"/plain", ok("text/html", "<p>hello</p>")}}, ""},
      {"404 with a feed type", "/gone", {{"/gone", respond(404, "Not Found", "text/xml")}}, ""},
      {"304", "/same", {{"/same", respond(304, "Not Modified", "application/rss+xml")}}, ""},
      {"500 html page",
       "/err",
       {{"/err", respond(500, "Internal Server Error", "text/html", std::string(kRssPage))}},
       ""},
      {"redirect to a feed gives the original URL",
       "/go",
       {{"/go", redirect("/target.xml")}, {"/target.xml", ok("application/rss+xml")}},
       "/go"},
      {"relative link of a redirected page joins onto the original URL",
       "/blog/go",
       {{"/blog/go", redirect("/elsewhere/page")},
        {"/elsewhere/page", ok("text/html", std::string(kRssPage))}},
       "/blog/go/feed.xml"},
      {"redirect loop", "/loop", {{"/loop", redirect("/loop")}}, ""},
  };
  for (const ServedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Responses stay registered on the shared server from row to row, so a new row needs paths of
    // its own.
    for (const auto& [path, response] : c.served) server_.Serve(path, response);
    EXPECT_EQ(getFeedURL(client_, server_.Url(c.path)), expected(c.feedPath));
  }
}

TEST_F(GetFeedURL, GzippedPageIsRead) {
  FixtureResponse page = ok("text/html", std::string(kRssPage));
  page.gzip = true;
  server_.Serve("/z", page);
  EXPECT_EQ(getFeedURL(client_, server_.Url("/z")), server_.Url("/z/feed.xml"));
}

TEST_F(GetFeedURL, ResponsesPastTheTimeLimitGiveNothing) {
  FixtureResponse slowHeaders = ok("application/rss+xml");
  slowHeaders.delay = 10 * kDiscoveryLimit;  // ends early when the server stops
  server_.Serve("/slow", slowHeaders);
  FixtureResponse stalledPage = ok("text/html", std::string(kRssPage) + std::string(4096, ' '));
  stalledPage.stallBody = true;
  server_.Serve("/stalled", stalledPage);

  EXPECT_EQ(getFeedURL(client_, server_.Url("/slow")), "");
  EXPECT_EQ(getFeedURL(client_, server_.Url("/stalled")), "");
}

TEST_F(GetFeedURL, RegistrationsShareTheClient) {
  server_.Serve("/page", ok("text/html", std::string(kRssPage)));
  server_.Serve("/feed", ok("application/atom+xml"));
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 20;
  std::atomic<int> right{0};
  {
    // The jthreads join when the vector is destroyed at the end of the block, so the counter is
    // final when it is read below. It is atomic because the threads share it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          // Threads with odd and even numbers start with different paths and then alternate, so
          // page searches and direct feeds are mixed on one client. Of the 160 calls, half expect
          // the joined link and half the URL itself.
          const bool page = (t + i) % 2 == 0;
          const std::string url = server_.Url(page ? "/page" : "/feed");
          const std::string want = page ? server_.Url("/page/feed.xml") : url;
          if (getFeedURL(client_, url) == want) ++right;
        }
      });
    }
  }
  EXPECT_EQ(right.load(), kThreads * kCallsPerThread);
}

TEST_F(GetFeedURL, UnusableURLsGiveNothing) {
  // The cases are empty text, text that is no URL, a scheme the client refuses, and a host with an
  // unclosed bracket. The client's error must turn into an empty result and not reach the caller
  // in another form.
  const std::string urls[] = {"", "not a url", "ftp://127.0.0.1/feed", "http://[::1/feed"};
  for (const std::string& url : urls) EXPECT_EQ(getFeedURL(client_, url), "") << url;
}

}  // namespace
}  // namespace feeds
