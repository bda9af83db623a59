#include "feeds/feed_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "feeds/curl_fetcher.h"
#include "feeds/feed_reader.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/test_fetch_engine.h"

namespace feeds {
namespace {

using std::chrono::seconds;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;
using ::testing::HasSubstr;

using tavrin_test::FakeClock;

// Answers every URL with one canned result and counts the calls per URL.
class FakeFetcher final : public HttpFetcher {
 public:
  // Counts the call before answering, so failed downloads are counted too. The result is copied
  // out under the lock and stays set, so repeated calls get the same answer until Answer()
  // replaces it.
  nostr::Result<HttpResponse> Get(const std::string& url) override {
    std::lock_guard lock(mutex_);
    ++calls_[url];
    return result_;
  }
  void Answer(nostr::Result<HttpResponse> result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  // A successful response with an empty content type, so the format has to be found from the body
  // alone.
  void AnswerBody(std::string body) { Answer(HttpResponse{200, "OK", "", std::move(body)}); }
  // A URL that was never fetched gives 0, because operator[] adds a zero entry for it.
  int Calls(const std::string& url) {
    std::lock_guard lock(mutex_);
    return calls_[url];
  }

 private:
  std::mutex mutex_;
  nostr::Result<HttpResponse> result_ = HttpResponse{};
  std::map<std::string, int> calls_;
};

// The first item has both a summary and full content, so a test can see that the content goes
// while the summary stays.
constexpr const char* kRss = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel>
<title>Rss Title</title><link>https://example.com/</link><description>About</description>
<item><title>One</title><description>Summary one</description>
<content:encoded><![CDATA[<p>Full one</p>]]></content:encoded><link>https://example.com/1</link>
<pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>
<item><title>Two</title><description>Summary two</description></item>
</channel></rss>)";

// The Atom counterpart, with a summary and escaped HTML content in one entry.
constexpr const char* kAtom = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title>Atom Title</title>
<entry><title>E</title><summary>Entry summary</summary><content type="html">&lt;p&gt;Full&lt;/p&gt;</content>
<updated>2006-01-02T15:04:05Z</updated></entry></feed>)";

// The JSON Feed counterpart, with the content given as both HTML and text.
constexpr const char* kJson = R"({"version":"https://jsonfeed.org/version/1.1","title":"Json Title",
"items":[{"id":"1","summary":"Json summary","content_html":"<p>Full</p>","content_text":"Full"}]})";

constexpr const char* kEmptyRss = R"(<rss version="2.0"><channel><title>Nothing yet</title>
</channel></rss>)";

// Members are built in the order they are declared, and each later one takes references to earlier
// ones: the cache needs the clock, the parser needs the fetcher and the cache. Moving parser_ up
// would hand it objects not yet constructed. GoogleTest makes a new fixture for each test, so
// every test starts with an empty cache.
class FeedParserTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  FeedCache cache_{clock_};
  FakeFetcher fetcher_;
  FeedParser parser_{fetcher_, cache_};
};

// Reads each body directly first, to prove that there is content to lose and that the parser, not
// the reader, removes it.
TEST_F(FeedParserTest, EmptiesItemContentsAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* body;
    const char* title;
    const char* firstDescription;
  };
  const Case cases[] = {
      {"rss", kRss, "Rss Title", "Summary one"},
      {"atom", kAtom, "Atom Title", "Entry summary"},
      {"json", kJson, "Json Title", "Json summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readFeed(c.body);  // the reader itself keeps contents
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_FALSE(read->Items[0].Content.empty());
    fetcher_.AnswerBody(c.body);
    // Each case has its own URL; with a shared one, the second case would get the first case's
    // feed from the cache.
    auto feed = parser_.parseFeed(std::string("http://feeds/") + c.name);
    ASSERT_TRUE(feed.has_value()) << feed.error().message();
    EXPECT_EQ((*feed)->Title, c.title);
    ASSERT_FALSE((*feed)->Items.empty());
    EXPECT_EQ((*feed)->Items[0].Description, c.firstDescription);
    for (const FeedItem& item : (*feed)->Items) EXPECT_EQ(item.Content, "");
  }
}

TEST_F(FeedParserTest, SecondCallWithinTheLifetimeReturnsTheSameFeedWithoutDownloading) {
  fetcher_.AnswerBody(kRss);
  auto first = parser_.parseFeed("http://feeds/a");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The last second at which the entry is still alive, so the second call must be a hit. Equal
  // pointers show that the stored feed is handed out, not a copy.
  clock_.Advance(seconds(1140));
  auto second = parser_.parseFeed("http://feeds/a");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(fetcher_.Calls("http://feeds/a"), 1);
}

TEST_F(FeedParserTest, DownloadsAgainAfterTheLifetimeEvenWhenLookedUpInBetween) {
  fetcher_.AnswerBody(kRss);
  auto first = parser_.parseFeed("http://feeds/a");
  ASSERT_TRUE(first.has_value());
  clock_.Advance(seconds(1000));
  ASSERT_TRUE(parser_.parseFeed("http://feeds/a").has_value());
  // Now 1141 seconds after the download. The hit at 1000 seconds did not renew the entry, so this
  // call downloads again and returns a new object. The first feed is still held by its caller,
  // which makes the pointer comparison below meaningful.
  clock_.Advance(seconds(141));
  auto third = parser_.parseFeed("http://feeds/a");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(fetcher_.Calls("http://feeds/a"), 2);
  EXPECT_NE(first->get(), third->get());
}

// The URL is used exactly as given: the slash makes a second entry with a download of its own, and
// repeating it is a hit.
TEST_F(FeedParserTest, TrailingSlashIsAnotherFeed) {
  fetcher_.AnswerBody(kRss);
  ASSERT_TRUE(parser_.parseFeed("http://feeds/a").has_value());
  ASSERT_TRUE(parser_.parseFeed("http://feeds/a/").has_value());
  ASSERT_TRUE(parser_.parseFeed("http://feeds/a/").has_value());
  EXPECT_EQ(fetcher_.Calls("http://feeds/a"), 1);
  EXPECT_EQ(fetcher_.Calls("http://feeds/a/"), 1);
}

// An empty item list is a valid result, not a failure, so the second call is served from the
// cache.
TEST_F(FeedParserTest, FeedWithoutItemsIsCachedLikeAnyOther) {
  fetcher_.AnswerBody(kEmptyRss);
  auto first = parser_.parseFeed("http://feeds/empty");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE((*first)->Items.empty());
  ASSERT_TRUE(parser_.parseFeed("http://feeds/empty").has_value());
  EXPECT_EQ(fetcher_.Calls("http://feeds/empty"), 1);
}

// A transport error passes through unchanged. Any status here other than 200 gives "http error:",
// the code and the server's reason as sent, double spaces included. An empty reason is filled with
// the standard text where the code is known, so 404 gives "Not Found" while 599 stays a bare
// number. The 404 case carries a readable feed as its body, which must not be read.
TEST_F(FeedParserTest, FailuresAreReportedAndNeverCached) {
  struct Case {
    const char* name;
    nostr::Result<HttpResponse> answer;
    std::string error;
  };
  const Case cases[] = {
      {"transport", nostr::Fail("Could not resolve host: feeds"), "Could not resolve host: feeds"},
      {"404", HttpResponse{404, "Not Found", "text/html", kRss}, "http error: 404 Not Found"},
      {"custom reason", HttpResponse{500, "Oops  Broken", "", ""}, "http error: 500 Oops  Broken"},
      {"no reason (HTTP/2)", HttpResponse{404, "", "", ""}, "http error: 404 Not Found"},
      {"unknown code, no reason", HttpResponse{599, "", "", ""}, "http error: 599"},
      {"redirect status", HttpResponse{304, "Not Modified", "", ""},
       "http error: 304 Not Modified"},
      {"not a feed", HttpResponse{200, "OK", "text/html", "<html><body/></html>"},
       "Failed to detect feed type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = std::string("http://feeds/") + c.name;
    fetcher_.Answer(c.answer);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto feed = parser_.parseFeed(url);
      ASSERT_FALSE(feed.has_value());
      EXPECT_EQ(feed.error().message(), c.error);
      // The count rises with each attempt, which shows that the failure was not remembered and the
      // second call went to the fetcher again.
      EXPECT_EQ(fetcher_.Calls(url), attempt);
    }
    EXPECT_EQ(cache_.size(), 0u);
  }
}

TEST_F(FeedParserTest, AFailureLeavesAnEarlierEntryAlone) {
  fetcher_.AnswerBody(kRss);
  auto good = parser_.parseFeed("http://feeds/a");
  ASSERT_TRUE(good.has_value());
  // Ages the first entry past its lifetime, so the next call has to download and meets the 503.
  // The call after that downloads again and succeeds, which makes three: the first feed, the
  // failure and the new feed.
  clock_.Advance(seconds(1141));
  fetcher_.Answer(HttpResponse{503, "Service Unavailable", "", ""});
  EXPECT_FALSE(parser_.parseFeed("http://feeds/a").has_value());
  fetcher_.AnswerBody(kRss);
  auto again = parser_.parseFeed("http://feeds/a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fetcher_.Calls("http://feeds/a"), 3);
}

// Answers "http://feeds/slow" only once released, so a test can hold a download open.
class BlockingFetcher final : public HttpFetcher {
 public:
  // For the slow URL it records the start, wakes any waiting test and then sleeps until Release().
  // The wait gives up the mutex while it sleeps, so further slow calls can still enter and be
  // counted. Other URLs return at once without touching the lock, and after Release() slow calls
  // no longer wait either.
  nostr::Result<HttpResponse> Get(const std::string& url) override {
    if (url == "http://feeds/slow") {
      std::unique_lock lock(mutex_);
      ++slowCalls_;
      started_ = true;
      // One condition variable serves several kinds of waiters, each with its own predicate, so
      // all of them are woken to check.
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    return HttpResponse{200, "OK", "", kRss};
  }
  // Returns false if no slow download has begun within ten seconds, so a parser that never calls
  // the fetcher fails the test instead of hanging it.
  bool WaitStarted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [this] { return started_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits up to `wait` for a second download of the slow URL; their number.
  int SlowCallsAfter(std::chrono::milliseconds wait) {
    // Ends early as soon as a second slow download starts. With a wait of zero it just reads the
    // count.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return slowCalls_ > 1; });
    return slowCalls_;
  }

 private:
  std::mutex mutex_;
  int slowCalls_ = 0;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

// The fast feed is cached beforehand, so the later calls cover both a hit and a new download while
// the slow one is in progress. If the parser held a lock across a download, they could not finish
// before Release().
TEST(FeedParserConcurrencyTest, ADownloadInProgressBlocksNoOtherCaller) {
  FakeClock clock;
  FeedCache cache(clock);
  BlockingFetcher fetcher;
  FeedParser parser(fetcher, cache);
  ASSERT_TRUE(parser.parseFeed("http://feeds/fast").has_value());

  // std::launch::async is needed for a thread of its own; a deferred task would not start until
  // get(), and the slow download would never begin.
  auto slow = std::async(std::launch::async, [&] { return parser.parseFeed("http://feeds/slow"); });
  ASSERT_TRUE(fetcher.WaitStarted());
  // Both a cache hit and another download complete while the slow one is held open.
  auto others = std::async(std::launch::async, [&] {
    return parser.parseFeed("http://feeds/fast").has_value() &&
           parser.parseFeed("http://feeds/other").has_value();
  });
  // The outcome is taken while the slow download is still held open. Release() then comes before
  // the assertion because a future from std::async waits for its task when destroyed: leaving the
  // test earlier would block on a download nobody releases.
  const bool othersFinished = others.wait_for(seconds(10)) == std::future_status::ready;
  fetcher.Release();
  ASSERT_TRUE(othersFinished);
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(slow.get().has_value());
  // The three entries are the fast, the slow and the other feed.
  EXPECT_EQ(cache.size(), 3u);
}

// The first caller is known to be inside the download before eight more ask for the same URL. They
// must wait for its result instead of starting their own.
TEST(FeedParserConcurrencyTest, CallersOfOneURLShareOneDownloadAndItsFeed) {
  FakeClock clock;
  FeedCache cache(clock);
  BlockingFetcher fetcher;
  FeedParser parser(fetcher, cache);
  auto first =
      std::async(std::launch::async, [&] { return parser.parseFeed("http://feeds/slow"); });
  ASSERT_TRUE(fetcher.WaitStarted());
  std::vector<std::future<nostr::Result<std::shared_ptr<const Feed>>>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(
        std::async(std::launch::async, [&] { return parser.parseFeed("http://feeds/slow"); }));
  }
  // Without sharing, the waiting callers would start downloads of their own meanwhile.
  EXPECT_EQ(fetcher.SlowCallsAfter(std::chrono::milliseconds(300)), 1);
  fetcher.Release();
  auto feed = first.get();
  ASSERT_TRUE(feed.has_value());
  for (auto& other : others) {
    auto got = other.get();
    ASSERT_TRUE(got.has_value());
    // The same pointer for all nine callers shows that the feed was read once and shared. A caller
    // that arrives late and finds it in the cache gets the same object too.
    EXPECT_EQ(got->get(), feed->get());
  }
  // Checked again after every caller has finished, since a second download might have started only
  // after the release.
  EXPECT_EQ(fetcher.SlowCallsAfter(std::chrono::milliseconds(0)), 1);
}

// The feed client over a real socket: the texts users see and what the server receives.
TEST(FeedParserOverHttpTest, ReportsStatusLinesAndSendsOurUserAgent) {
  FixtureHttpServer server;
  FixtureResponse gone;
  gone.status = 410;
  gone.reason = "Gone Away For Good";
  server.Serve("/gone", gone);
  FixtureResponse feed;
  feed.body = kRss;
  feed.gzip = true;
  server.Serve("/feed", feed);
  FixtureResponse loop;
  loop.status = 302;
  loop.headers.emplace_back("Location", "/loop");
  server.Serve("/loop", loop);

  FakeClock clock;
  FeedCache cache(clock);
  CurlFetcher client(tavrin_test::testFetchEngine(), feedClientOptions());
  FeedParser parser(client, cache);

  auto missing = parser.parseFeed(server.Url("/missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "http error: 404 Not Found");

  auto goneFeed = parser.parseFeed(server.Url("/gone"));
  ASSERT_FALSE(goneFeed.has_value());
  EXPECT_EQ(goneFeed.error().message(), "http error: 410 Gone Away For Good");

  auto looping = parser.parseFeed(server.Url("/loop"));
  ASSERT_FALSE(looping.has_value());
  EXPECT_THAT(looping.error().message(), HasSubstr("redirects"));
  EXPECT_EQ(server.RequestCount("/loop"), 11);

  auto first = parser.parseFeed(server.Url("/feed"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = parser.parseFeed(server.Url("/feed"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(server.RequestCount("/feed"), 1);
  auto request = server.LastRequest("/feed");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Header("User-Agent"), "tavrin/1.0");
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace feeds
