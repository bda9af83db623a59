#include "feeds/feed_hints.h"

#include <gtest/gtest.h>

#include "feeds/feed_reader.h"
#include "nostr/bounded_count.h"

namespace feeds {
namespace {

using std::chrono::seconds;

// Intervals come out in seconds: a ttl of 30 minutes gives 1800, and daily with a frequency of 4
// gives 86400 / 4 = 21600. A ttl wins even when the period stands before it in the document. Of
// several hubs the first is kept, links inside items are ignored, and "SELF" matches like "self".
// A document that breaks off still yields the hints read before the break.
TEST(FeedHints, DocumentNamesItsUpdateIntervalAndHub) {
  struct Case {
    const char* name;
    std::string document;
    std::optional<seconds> interval;
    HubLinks links;
  };
  // Opens the channel and leaves it open, so each case adds its own elements and closing tags. The
  // two namespaces serve the atom:link and sy: elements.
  const std::string rss =
      "<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\" "
      "xmlns:sy=\"http://purl.org/rss/1.0/modules/syndication/\"><channel>";
  const Case cases[] = {
      {"nothing", rss + "<title>t</title></channel></rss>", std::nullopt, {}},
      {"ttl in minutes", rss + "<ttl> 30 </ttl></channel></rss>", seconds(1800), {}},
      {"period over frequency",
       rss + "<sy:updatePeriod>daily</sy:updatePeriod>"
             "<sy:updateFrequency>4</sy:updateFrequency></channel></rss>",
       seconds(21600),
       {}},
      {"period alone",
       rss + "<sy:updatePeriod>hourly</sy:updatePeriod></channel></rss>",
       seconds(3600),
       {}},
      {"ttl wins",
       rss + "<sy:updatePeriod>weekly</sy:updatePeriod><ttl>5</ttl></channel></rss>",
       seconds(300),
       {}},
      {"bad values",
       rss + "<ttl>soon</ttl><sy:updatePeriod>often</sy:updatePeriod></channel></rss>",
       std::nullopt,
       {}},
      {"rss hub and self",
       rss + "<atom:link rel=\"self\" href=\"https://x/feed\"/>"
             "<atom:link rel=\"hub\" href=\"https://hub/\"/><atom:link rel=\"hub\" "
             "href=\"https://2/\"/>"
             "</channel></rss>",
       std::nullopt,
       {"https://hub/", "https://x/feed"}},
      {"links inside items do not count",
       rss + "<item><atom:link rel=\"hub\" href=\"https://hub/\"/></item></channel></rss>",
       std::nullopt,
       {}},
      {"atom",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><link rel=\"hub\" href=\"https://h/\"/>"
       "<link rel=\"SELF\" href=\"https://x/atom\"/><link href=\"https://x/\"/></feed>",
       std::nullopt,
       {"https://h/", "https://x/atom"}},
      {"broken document", rss + "<ttl>5</ttl><unclosed", seconds(300), {}},
  };
  for (const Case& c : cases) {
    const DocumentHints hints = readDocumentHints(c.document);
    EXPECT_EQ(hints.updateInterval, c.interval) << c.name;
    EXPECT_EQ(hints.links, c.links) << c.name;
  }
}

// Order does not matter, quotes around rel are optional, and one link may name both relations, in
// which case its URL fills both fields. The word hub in another parameter, such as title, does not
// count, and an address without its closing bracket gives nothing.
TEST(FeedHints, LinkHeaderNamesHubAndSelf) {
  struct Case {
    const char* value;
    HubLinks links;
  };
  const Case cases[] = {
      {"<https://hub/>; rel=\"hub\", <https://x/feed>; rel=\"self\"",
       {"https://hub/", "https://x/feed"}},
      {"<https://x/feed>; rel=self, <https://hub/>; rel=hub", {"https://hub/", "https://x/feed"}},
      {"<https://both/>; rel=\"self hub\"", {"https://both/", "https://both/"}},
      {"<https://x/>; rel=\"alternate\"; type=\"text/html\"", {}},
      {"<https://x/>; title=\"hub\"", {}},
      {"<https://unclosed; rel=hub", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(readLinkHeader(c.value), c.links) << c.value;
}

// Both results are durations, not points in time. Max-age and a numeric Retry-After are used as
// they stand, while an HTTP date is measured from the response's Date header: Expires at 11:00
// with Date at 10:00 gives 3600 seconds, and Retry-After at 10:05 gives 300. Header names and
// max-age match in any letter case.
TEST(FeedHints, HttpAnswerSaysHowLongItStaysFreshAndWhenToRetry) {
  // Lies weeks after the dates in the table, so a date measured from this value instead of from
  // the Date header would not give the expected 3600 or 300.
  constexpr int64_t kNow = 1'800'000'000;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<seconds> freshFor, retryAfter;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"Cache-Control", "public, max-age=600"}}, seconds(600), std::nullopt},
      {{{"cache-control", "no-cache, MAX-AGE=0"}}, seconds(0), std::nullopt},
      {{{"Cache-Control", "max-age=soon"}}, std::nullopt, std::nullopt},
      {{{"Date", "Mon, 21 Dec 2026 10:00:00 GMT"}, {"Expires", "Mon, 21 Dec 2026 11:00:00 GMT"}},
       seconds(3600),
       std::nullopt},
      {{{"Date", "Mon, 21 Dec 2026 10:00:00 GMT"}, {"Expires", "0"}}, std::nullopt, std::nullopt},
      {{{"Retry-After", "120"}}, std::nullopt, seconds(120)},
      {{{"Date", "Mon, 21 Dec 2026 10:00:00 GMT"},
        {"Retry-After", "Mon, 21 Dec 2026 10:05:00 GMT"}},
       std::nullopt,
       seconds(300)},
      {{{"Retry-After", "-5"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.headers = c.headers;
    const HttpHints hints = readHttpHints(response, kNow);
    // The last header's value names the case when a check fails; the case without headers needs
    // its own label because back() must not be called on an empty vector.
    const std::string name = c.headers.empty() ? "(none)" : c.headers.back().second;
    EXPECT_EQ(hints.freshFor, c.freshFor) << name;
    EXPECT_EQ(hints.retryAfter, c.retryAfter) << name;
  }
}

// Values at and past the ends of int64_t, and dates at the ends of the calendar: each hint is
// read as no more than the longest wait, never as an overflowed number.
TEST(FeedHints, ExtremeDocumentHintsSaturate) {
  const std::string rss =
      "<rss version=\"2.0\" xmlns:sy=\"http://purl.org/rss/1.0/modules/syndication/\"><channel>";
  const seconds longest = nostr::kLongestWait;
  struct Case {
    std::string channel;
    std::optional<seconds> interval;
  };
  const Case cases[] = {
      {"<ttl>0</ttl>", seconds(0)},
      {"<ttl>2147483648</ttl>", longest},
      {"<ttl>9223372036854775807</ttl>", longest},
      {"<ttl>18446744073709551616</ttl>", longest},
      {"<ttl>" + std::string(300, '9') + "</ttl>", longest},
      {"<ttl>-9223372036854775808</ttl>", std::nullopt},
      {"<ttl></ttl>", std::nullopt},
      {"<sy:updatePeriod>yearly</sy:updatePeriod>"
       "<sy:updateFrequency>9223372036854775807</sy:updateFrequency>",
       seconds(1)},
      {"<sy:updatePeriod>yearly</sy:updatePeriod>"
       "<sy:updateFrequency>18446744073709551616</sy:updateFrequency>",
       seconds(1)},
      {"<sy:updatePeriod>daily</sy:updatePeriod><sy:updateFrequency>0</sy:updateFrequency>",
       seconds(86400)},
      {"<sy:updatePeriod>daily</sy:updatePeriod><sy:updateFrequency>-4</sy:updateFrequency>",
       seconds(86400)},
      {"<sy:updatePeriod>daily</sy:updatePeriod><sy:updateFrequency></sy:updateFrequency>",
       seconds(86400)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readDocumentHints(rss + c.channel + "</channel></rss>").updateInterval, c.interval)
        << c.channel;
  }
}

TEST(FeedHints, ExtremeHttpHintsSaturate) {
  constexpr int64_t kNow = 1'800'000'000;
  const seconds longest = nostr::kLongestWait;
  const std::string firstDay = "Mon, 01 Jan 0001 00:00:00 GMT";
  const std::string lastDay = "Fri, 31 Dec 9999 23:59:59 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<seconds> freshFor, retryAfter;
  };
  const Case cases[] = {
      {{{"Cache-Control", "max-age=2147483648"}}, longest, std::nullopt},
      {{{"Cache-Control", "max-age=315359999"}}, longest - seconds(1), std::nullopt},
      {{{"Cache-Control", "max-age=9223372036854775807"}}, longest, std::nullopt},
      {{{"Cache-Control", "max-age=18446744073709551616"}}, longest, std::nullopt},
      {{{"Cache-Control", "max-age=" + std::string(300, '9')}}, longest, std::nullopt},
      {{{"Cache-Control", "max-age=-9223372036854775809"}}, std::nullopt, std::nullopt},
      {{{"Cache-Control", "max-age="}}, std::nullopt, std::nullopt},
      {{{"Date", firstDay}, {"Expires", lastDay}}, longest, std::nullopt},
      {{{"Expires", lastDay}}, longest, std::nullopt},
      {{{"Date", lastDay}, {"Expires", firstDay}}, std::nullopt, std::nullopt},
      {{{"Retry-After", "0"}}, std::nullopt, seconds(0)},
      {{{"Retry-After", "9223372036854775807"}}, std::nullopt, longest},
      {{{"Retry-After", "18446744073709551616"}}, std::nullopt, longest},
      {{{"Retry-After", "-9223372036854775808"}}, std::nullopt, std::nullopt},
      {{{"Retry-After", ""}}, std::nullopt, std::nullopt},
      {{{"Retry-After", "soon"}}, std::nullopt, std::nullopt},
      {{{"Date", firstDay}, {"Retry-After", lastDay}}, std::nullopt, longest},
      {{{"Retry-After", lastDay}}, std::nullopt, longest},
      {{{"Date", lastDay}, {"Retry-After", firstDay}}, std::nullopt, seconds(0)},
      {{{"Retry-After", firstDay}}, std::nullopt, seconds(0)},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.headers = c.headers;
    const HttpHints hints = readHttpHints(response, kNow);
    const std::string name = c.headers.back().first + ": " + c.headers.back().second;
    EXPECT_EQ(hints.freshFor, c.freshFor) << name;
    EXPECT_EQ(hints.retryAfter, c.retryAfter) << name;
  }
}

// Each item yields one entry, empty where it has no identity, so the lists also show which item
// lacks one. White space around an RSS guid is trimmed, a JSON number becomes its text ("42"), and
// a JSON null counts the same as a missing id.
TEST(FeedHints, ItemsCarryTheirOwnIdentityInEveryFormat) {
  struct Case {
    const char* name;
    const char* document;
    std::vector<std::string> guids;
  };
  const Case cases[] = {
      {"rss",
       "<rss version=\"2.0\"><channel><title>t</title><item><guid isPermaLink=\"false\">"
       " tag:1 </guid></item><item><title>none</title></item></channel></rss>",
       {"tag:1", ""}},
      {"atom",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>t</title>"
       "<entry><id>urn:uuid:1</id></entry></feed>",
       {"urn:uuid:1"}},
      {"json feed",
       "{\"version\":\"https://jsonfeed.org/version/1.1\",\"title\":\"t\",\"items\":"
       "[{\"id\":\"a\"},{\"id\":42},{\"id\":null},{}]}",
       {"a", "42", "", ""}},
  };
  for (const Case& c : cases) {
    auto feed = readFeed(c.document);
    ASSERT_TRUE(feed) << c.name << ": " << feed.error().message();
    std::vector<std::string> guids;
    for (const FeedItem& item : feed->Items) guids.push_back(item.GUID);
    EXPECT_EQ(guids, c.guids) << c.name;
  }
}

}  // namespace
}  // namespace feeds
