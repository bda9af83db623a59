// The app page's builders: every stranger's text escaped, the front page's paging as the
// registry is read, the bounded search, the upload form's part, and the PAGE setting.
#include "bridge/web/app_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bridge/app/program_settings.h"
#include "bridge/core/entity.h"
#include "bridge/web/app_answers.h"
#include "bridge/web/app_page_body.h"
#include "bridge/web/app_search.h"
#include "bridge/web/multipart_form.h"
#include "tests/bridge/web_parts.h"

namespace bridge {
namespace {

constexpr char kHostile[] = "<script>alert('x')</script>\"<b onmouseover='y'>&";
constexpr char kHostileEscaped[] =
    "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&#34;&lt;b onmouseover=&#39;y&#39;&gt;&amp;";

std::string keyOf(int n) {
  char key[65];
  std::snprintf(key, sizeof key, "%064x", n);
  return key;
}

std::string urlOf(int n) { return "https://site" + std::to_string(n) + ".example/feed.xml"; }

FeedRecord hostileFeed() {
  return {.url = std::string("https://x.example/?q=") + kHostile,
          .pubkey = keyOf(1),
          .npub = "npub1" + std::string(kHostile),
          .nprofile = "nprofile1" + std::string(kHostile),
          .name = std::string(kHostile),
          .title = std::string(kHostile)};
}

// No markup of the stranger's survives: only our own tags, and the text escaped.
void expectOnlyEscaped(const std::string& page, const char* what) {
  EXPECT_EQ(page.find("<script>"), std::string::npos) << what;
  EXPECT_EQ(page.find("<b "), std::string::npos) << what;
  EXPECT_EQ(page.find("onmouseover='"), std::string::npos) << what;
  EXPECT_NE(page.find(kHostileEscaped), std::string::npos) << what;
}

TEST(AppPage, EveryStrangersTextIsEscaped) {
  const AppAddresses addresses = appAddresses(std::nullopt, "relay.example:7447");
  std::string item;
  appendFeedItem(item, hostileFeed(), addresses);
  expectOnlyEscaped(item, "list entry");
  expectOnlyEscaped(appFeedPage(hostileFeed(), addresses, true), "feed page");
  expectOnlyEscaped(appFailurePage(502, "Not registered", kHostile, kHostile), "failure page");
  expectOnlyEscaped(
      appImportPage({{"https://a.example/" + std::string(kHostile), 422, std::nullopt, kHostile},
                     {"https://b.example/", 201, hostileFeed(), ""}},
                    addresses),
      "import page");
  SearchPage found{{hostileFeed()}, keyOf(9), 10};
  const std::string search = appSearchPage(kHostile, found, addresses);
  expectOnlyEscaped(search, "search page");
  // The query goes on in the next link percent-encoded, then escaped as an attribute.
  EXPECT_NE(search.find("href='/search?q=%3Cscript%3Ealert%28%27x%27%29"), std::string::npos);
  EXPECT_NE(search.find("&amp;after=" + keyOf(9)), std::string::npos);
}

TEST(AppPage, FeedPageLinksTheNpubAndNprofileAndNamesTheRelay) {
  const FeedRecord feed{.url = "https://blog.example/feed",
                        .pubkey = keyOf(7),
                        .npub = "npub1abc",
                        .nprofile = "nprofile1def",
                        .name = "blog.example-feed",
                        .title = "A blog"};
  const std::string page =
      appFeedPage(feed, appAddresses(*parsePublicUrl("https://Relay.Example"), "ignored"), true);
  for (const char* part :
       {"<h1 id='feed-title'>A blog</h1>", "href='nostr:npub1abc'", "href='nostr:nprofile1def'",
        "data-copy='npub1abc'", "<code id='nip05'>blog.example-feed@relay.example</code>",
        "<code id='relay-address'>wss://relay.example</code>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // Without a cached title the URL stands in; a long title is cut at a character boundary.
  FeedRecord untitled = feed;
  untitled.title.reset();
  EXPECT_NE(appFeedPage(untitled, {}, false).find("<h1 id='feed-title'>https://blog.example/feed"),
            std::string::npos);
  EXPECT_EQ(shortened(std::string(5, 'a') + "\u00e9\u00e9", 6), "aaaaa\u2026");
  EXPECT_EQ(shortened("short", 6), "short");
}

TEST(AppPage, RelayAddressFromPublicUrlElseFromAPlainHostHeader) {
  struct Case {
    std::optional<std::string> publicUrl;
    std::string host;
    std::string relay, domain;
    bool fromPublicUrl;
  };
  const Case cases[] = {
      {"https://Relay.Example.com/base/", "other:1", "wss://relay.example.com/base",
       "relay.example.com", true},
      {"http://relay.example:8080", "", "ws://relay.example:8080", "relay.example", true},
      {std::nullopt, "127.0.0.1:7447", "ws://127.0.0.1:7447", "127.0.0.1", false},
      {std::nullopt, "[::1]:7447", "ws://[::1]:7447", "[::1]", false},
      {std::nullopt, "relay.example", "ws://relay.example", "relay.example", false},
      {std::nullopt, "", "", "", false},
      {std::nullopt, "x'><script>", "", "", false},
      {std::nullopt, "host/path", "", "", false},
  };
  for (const Case& c : cases) {
    std::optional<PublicUrl> url;
    if (c.publicUrl) url = *parsePublicUrl(*c.publicUrl);
    const AppAddresses got = appAddresses(url, c.host);
    EXPECT_EQ(got.relay, c.relay) << c.host;
    EXPECT_EQ(got.domain, c.domain) << c.host;
    EXPECT_EQ(got.fromPublicUrl, c.fromPublicUrl) << c.host;
  }
}

std::vector<std::string> blocksOf(AppPageBody body) {
  std::vector<std::string> blocks;
  for (bool more = true; more && blocks.size() < 1000;) {
    std::string block;
    more = body(block);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The "after" of the page's next link, or "" without one.
std::string nextOf(const std::string& page) {
  const std::string link = "id='next-feeds' href='/?after=";
  const std::size_t at = page.find(link);
  return at == std::string::npos ? "" : page.substr(at + link.size(), 64);
}

// Pages of a registry larger than two pages, with records that do not decode among them: each
// page lists the next records in key order, the pages together list every feed once, a block
// holds one short walk's entries, and the last page has no link.
TEST(AppPageBody, PagesFollowTheRegistryInBlocksOfOneWalk) {
  bridge_test::WebParts h;
  constexpr int kRecords = 2 * AppPageBody::kFeedsPerPage + 30;
  for (int n = 0; n < kRecords; ++n) {
    const std::string value = n % 9 == 4 ? "{\"URL\":42}" : encodeEntity(Entity{"", urlOf(n)});
    ASSERT_TRUE(h.registry->Set(keyOf(n), value));
  }
  std::string after;
  std::vector<std::string> listed;
  std::vector<std::size_t> pageSizes;
  for (int page = 0; page < 5; ++page) {
    const std::vector<std::string> blocks =
        blocksOf(AppPageBody(h.web, appAddresses(std::nullopt, "relay.example"), after));
    std::string whole;
    for (const std::string& block : blocks) whole += block;
    EXPECT_EQ(count(whole, "<!DOCTYPE html>"), 1u);
    EXPECT_TRUE(whole.ends_with("</html>"));
    if (!nextOf(whole).empty()) {
      EXPECT_EQ(blocks.size(), AppPageBody::kFeedsPerPage / AppPageBody::kRecordsPerWalk)
          << "page " << page;
    }
    for (std::size_t b = 1; b < blocks.size(); ++b) {
      EXPECT_LE(count(blocks[b], "<li class='feed'>"), AppPageBody::kRecordsPerWalk);
    }
    std::size_t entries = 0;
    for (std::size_t at = whole.find("<span class='url'>"); at != std::string::npos;
         at = whole.find("<span class='url'>", at + 1)) {
      const std::size_t start = at + 18;
      listed.push_back(whole.substr(start, whole.find('<', start) - start));
      ++entries;
    }
    pageSizes.push_back(entries);
    after = nextOf(whole);
    if (after.empty()) break;
  }
  std::vector<std::string> expected;
  for (int n = 0; n < kRecords; ++n) {
    if (n % 9 != 4) expected.push_back(urlOf(n));
  }
  EXPECT_EQ(listed, expected);
  ASSERT_EQ(pageSizes.size(), 3u);
  EXPECT_EQ(pageSizes[2], expected.size() - pageSizes[0] - pageSizes[1]);
}

TEST(AppSearch, MatchesTitleNameAndUrlWithoutAsciiCase) {
  FeedRecord feed{.url = "https://Blog.Example/Feed.xml", .pubkey = keyOf(1)};
  EXPECT_TRUE(feedMatches(feed, "blog.example/feed"));
  EXPECT_FALSE(feedMatches(feed, "podcast"));
  feed.name = "Blog-Feed";
  feed.title = "Caf\u00e9 Notes";
  EXPECT_TRUE(feedMatches(feed, "blog-FEED"));
  EXPECT_TRUE(feedMatches(feed, "caf\u00e9 notes"));
  EXPECT_FALSE(feedMatches(feed, "CAF\u00c9"));  // beyond ASCII, bytes as they are
}

// A search over more records than one request may look at: each request looks at no more than
// its bound and shows no more matches than a page, and following the links finds every match
// once, in key order.
TEST(AppSearch, BoundedRequestsFindEveryMatchOnceByFollowingTheLinks) {
  bridge_test::WebParts h;
  std::vector<std::string> expected;
  for (int n = 0; n < 60; ++n) {
    const bool podcast = n % 4 == 1 || (n >= 40 && n < 47);
    const std::string url =
        podcast ? "https://Podcast" + std::to_string(n) + ".example/rss" : urlOf(n);
    ASSERT_TRUE(h.registry->Set(keyOf(n), encodeEntity(Entity{"", url})));
    if (podcast) expected.push_back(url);
  }
  const SearchBounds bounds{.scannedPerRequest = 10, .matchesPerPage = 3, .recordsPerWalk = 4};
  std::vector<std::string> found;
  std::string after;
  int requests = 0;
  for (; requests < 100; ++requests) {
    auto page = searchFeeds(h.web, "PODCAST", after, bounds);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_LE(page->scanned, bounds.scannedPerRequest);
    EXPECT_LE(page->matches.size(), bounds.matchesPerPage);
    for (const FeedRecord& feed : page->matches) found.push_back(feed.url);
    if (!page->next) break;
    after = *page->next;
  }
  EXPECT_EQ(found, expected);
  EXPECT_GE(requests, 6);  // 60 records at 10 a request
}

std::string form(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string body;
  for (const std::string& part : parts) body += "--" + boundary + "\r\n" + part + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

TEST(MultipartForm, FindsTheNamedPartOrNothing) {
  const std::string file =
      "Content-Disposition: form-data; name=\"opml\"; filename=\"subs.opml\"\r\n"
      "Content-Type: text/x-opml\r\n\r\n<opml>\r\n--not-the-boundary\r\n</opml>";
  const std::string other = "Content-Disposition: form-data; name=\"other\"\r\n\r\nvalue";
  const std::string decoy =
      "content-disposition: form-data; filename=\"opml\"; name=\"decoy\"\r\n\r\nno";
  const std::string headerless = "\r\nnothing";
  struct Case {
    std::string contentType, body;
    std::optional<std::string> part;
  };
  const std::string type = "multipart/form-data; boundary=----b0und";
  const Case cases[] = {
      {type, form("----b0und", {other, decoy, headerless, file}),
       "<opml>\r\n--not-the-boundary\r\n</opml>"},
      {type, "eleven char\r\n" + form("----b0und", {other, file}),
       "<opml>\r\n--not-the-boundary\r\n</opml>"},
      {"Multipart/Form-Data; boundary=\"----b0und\"", "preamble\r\n" + form("----b0und", {file}),
       "<opml>\r\n--not-the-boundary\r\n</opml>"},
      {type, form("----b0und", {other, decoy}), std::nullopt},
      {type, "--" + std::string("----b0und") + "\r\n" + file, std::nullopt},  // never closed
      {type, form("other", {file}), std::nullopt},
      {"application/x-www-form-urlencoded", form("----b0und", {file}), std::nullopt},
      {"multipart/form-data", form("----b0und", {file}), std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), form(std::string(71, 'b'), {file}),
       std::nullopt},
      {type, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = formPart(c.contentType, c.body, "opml");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.part)
        << c.contentType << "\n"
        << c.body;
  }
}

TEST(PageSetting, ClassicUnlessSetAndABadValueIsAnError) {
  const auto read = [](std::optional<std::string> value) {
    return readSettings([value](std::string_view name) -> std::optional<std::string> {
      if (name == "PAGE") return value;
      return std::nullopt;
    });
  };
  EXPECT_EQ(read(std::nullopt)->pageMode, PageMode::kClassic);
  EXPECT_EQ(read("classic")->pageMode, PageMode::kClassic);
  EXPECT_EQ(read("app")->pageMode, PageMode::kApp);
  for (const char* bad : {"App", "", "modern"}) {
    auto settings = read(bad);
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().message(),
              "PAGE: unknown value \"" + std::string(bad) + "\" (expected classic or app)");
  }
}

}  // namespace
}  // namespace bridge
