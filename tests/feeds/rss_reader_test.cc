/*
 * Runs readRss over fixture files and over small documents built in place, and compares the
 * resulting Feed field by field. The fixture tests pin whole documents of several RSS versions;
 * the table tests vary one snippet at a time to pin which element wins when several could fill a
 * field. Inline documents go through readDocument, which wraps them in an XmlReader and turns a
 * failed read into a test failure plus an empty Feed. Items are reached by index only after an
 * ASSERT on their number.
 */
#include "feeds/rss_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "feeds/feed_reader.h"
#include "tests/feeds/feed_fixtures.h"

namespace feeds {
namespace {

// A failed read is reported with the document and the error text. value_or then supplies an empty
// Feed, so the caller's comparisons run on a valid object and do not touch the value of a failed
// result.
Feed readDocument(std::string_view doc) {
  XmlReader reader(doc);
  auto feed = readRss(reader);
  EXPECT_TRUE(feed.has_value()) << doc << ": " << (feed ? "" : feed.error().message());
  return feed.value_or(Feed{});
}

std::optional<nostr::Timestamp> at(int64_t seconds) { return nostr::Timestamp::FromUnix(seconds); }

TEST(RssReaderTest, Rss20Channel) {
  Feed feed = readFixture("rss_2.0.xml");
  EXPECT_EQ(feed.Title, "Example & Co");
  EXPECT_EQ(feed.Description, "News from <b>Example</b>");
  // The atom:link before the channel's link is an extension element, not the link.
  EXPECT_EQ(feed.Link, "https://example.com/");
  EXPECT_EQ(feed.Image, FeedImage{"https://example.com/logo.png"});
  // 1252254000 is 2009-09-06 16:20:00 UTC. Both sides are optional, so a missing date fails here
  // and cannot pass as zero.
  EXPECT_EQ(feed.PublishedAt, at(1252254000));
  ASSERT_EQ(feed.Items.size(), 2u);

  const FeedItem& first = feed.Items[0];
  EXPECT_EQ(first.Title, "First post");
  EXPECT_EQ(first.Link, "https://example.com/1");
  EXPECT_EQ(first.Description, "<p>Tom &amp; Jerry</p>");  // CDATA keeps its references
  EXPECT_EQ(first.Content, "<p>The whole text</p>");
  EXPECT_EQ(first.PublishedAt, at(1252310400));
  EXPECT_EQ(first.UpdatedAt, std::nullopt);

  const FeedItem& second = feed.Items[1];
  EXPECT_EQ(second.Link, "");                               // a guid is not a link
  EXPECT_EQ(second.Description, "<p>Tom &amp; Jerry</p>");  // escaped markup, decoded once
  EXPECT_EQ(second.PublishedAt, std::nullopt);              // unreadable date, no error
}

TEST(RssReaderTest, EachVersion) {
  struct Case {
    const char* file;
    const char* title;
    const char* link;
    std::optional<FeedImage> image;
    // An item without a title still counts: the two empty strings for RSS 0.92 expect two items
    // with an empty Title, so dropping such items would fail the comparison.
    std::vector<std::string> item_titles;
  };
  const Case cases[] = {
      {"rss_0.91.xml",
       "WriteTheWeb",
       "http://writetheweb.com",
       FeedImage{"http://writetheweb.com/images/mynetscape88.gif"},
       {"Giving the world a pluggable Gnutella"}},
      {"rss_0.92.xml",
       "Dave Winer: Grateful Dead",
       "http://www.scripting.com/blog/categories/gratefulDead.html",
       std::nullopt,
       {"", ""}},
      // RSS 1.0: items and image beside the channel; the root image replaces the channel's
      // reference to it.
      {"rss_1.0.xml",
       "XML.com",
       "http://xml.com/pub",
       FeedImage{"http://xml.com/universal/images/xml_tiny.gif"},
       {"Processing Inclusions with XSLT", "Putting RDF to Work"}},
  };
  for (const auto& c : cases) {
    Feed feed = readFixture(c.file);
    EXPECT_EQ(feed.Title, c.title) << c.file;
    EXPECT_EQ(feed.Link, c.link) << c.file;
    EXPECT_EQ(feed.Image, c.image) << c.file;
    std::vector<std::string> titles;
    for (const auto& item : feed.Items) titles.push_back(item.Title);
    EXPECT_EQ(titles, c.item_titles) << c.file;
  }
}

TEST(RssReaderTest, Rss10DublinCoreItems) {
  Feed feed = readFixture("rss_1.0.xml");
  ASSERT_EQ(feed.Items.size(), 2u);
  EXPECT_EQ(feed.Items[0].Description, "Processing document inclusions with general XML tools.");
  // 965824200 is 2000-08-09 12:30:00 UTC. The second item is expected to have no date, so a date
  // read for one item must not carry over to the next.
  EXPECT_EQ(feed.Items[0].PublishedAt, at(965824200));
  EXPECT_EQ(feed.Items[0].Link, "http://xml.com/pub/2000/08/09/xslt/xslt.html");
  EXPECT_EQ(feed.Items[1].Title, "Putting RDF to Work");
  EXPECT_EQ(feed.Items[1].PublishedAt, std::nullopt);
}

TEST(RssReaderTest, PodcastFallbacksUnderTheDocumentsOwnPrefixes) {
  Feed feed = readFixture("rss_podcast.xml");
  EXPECT_EQ(feed.Title, "Podcast by Dublin Core");       // the first Dublin Core title
  EXPECT_EQ(feed.Link, "https://podcast.example/show");  // empty link: the iTunes subtitle
  EXPECT_EQ(feed.Image, FeedImage{"https://podcast.example/cover.jpg"});
  ASSERT_EQ(feed.Items.size(), 1u);
  EXPECT_EQ(feed.Items[0].Title, "Episode 1");
  EXPECT_EQ(feed.Items[0].Description, "Dublin Core summary");
  EXPECT_EQ(feed.Items[0].PublishedAt, at(1614834367));  // the first Dublin Core date
}

// An image with an empty url and std::nullopt are different results: the first says that the image
// element exists, the second that there is no image. An empty iTunes href, by contrast, gives
// std::nullopt in the fallback table below.
TEST(RssReaderTest, ImageWithoutUrlIsPresentAndEmpty) {
  Feed feed = readFixture("rss_image_without_url.xml");
  // The image element wins over the iTunes image even without a url.
  EXPECT_EQ(feed.Image, FeedImage{""});
}

TEST(RssReaderTest, FallbacksApplyOnlyWhenTheFieldIsEmpty) {
  struct Case {
    const char* name;
    const char* channel;
    const char* title;
    const char* link;
    std::optional<FeedImage> image;
  };
  // The bindings go on the root element of each built document so that the snippets can use the dc
  // and itunes prefixes. The media snippet brings its own binding.
  const char* ns =
      "xmlns:dc='http://purl.org/dc/elements/1.1/' "
      "xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd'";
  // An empty element counts as missing: in the second row the title element is there but empty, so
  // the Dublin Core title supplies D, and without a link the iTunes subtitle supplies S. When an
  // element is repeated the later value replaces the earlier one, so A followed by B gives B.
  const Case cases[] = {
      {"own fields win",
       "<title>T</title><dc:title>D</dc:title><link>L</link>"
       "<itunes:subtitle>S</itunes:subtitle><image><url>I</url></image>"
       "<itunes:image href='H'/>",
       "T", "L", FeedImage{"I"}},
      {"fallbacks",
       "<title></title><dc:title>D</dc:title><itunes:subtitle>S</itunes:subtitle>"
       "<itunes:image href='H'/>",
       "D", "S", FeedImage{"H"}},
      {"empty iTunes href gives no image", "<itunes:image href=''/>", "", "", std::nullopt},
      {"iTunes image without href gives no image", "<itunes:image/>", "", "", std::nullopt},
      {"last occurrence counts", "<title>A</title><title>B</title><link>1</link><link>2</link>",
       "B", "2", std::nullopt},
      {"element names without regard to case", "<TITLE>T</TITLE><Link>L</Link>", "T", "L",
       std::nullopt},
      {"other extension titles are ignored",
       "<media:title xmlns:media='http://search.yahoo.com/mrss/'>M</media:title>", "", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("<rss ") + ns + "><channel>" + c.channel + "</channel></rss>";
    Feed feed = readDocument(doc);
    EXPECT_EQ(feed.Title, c.title) << c.name;
    EXPECT_EQ(feed.Link, c.link) << c.name;
    EXPECT_EQ(feed.Image, c.image) << c.name;
  }
}

TEST(RssReaderTest, ItemDates) {
  struct Case {
    const char* name;
    const char* item;
    std::optional<nostr::Timestamp> published;
  };
  // Mon, 07 Sep 2009 08:00:00 GMT is 1252310400 and 2021-03-04T05:06:07Z is 1614834367. The third
  // row puts the Dublin Core date first, so pubDate has to win by rank and not by position. The
  // fourth shows that a pubDate that cannot be read does not block the fallback.
  const Case cases[] = {
      {"pubDate", "<pubDate>Mon, 07 Sep 2009 08:00:00 GMT</pubDate>", at(1252310400)},
      {"Dublin Core date when there is no pubDate", "<dc:date>2021-03-04T05:06:07Z</dc:date>",
       at(1614834367)},
      {"pubDate wins over the Dublin Core date",
       "<dc:date>2021-03-04T05:06:07Z</dc:date><pubDate>Mon, 07 Sep 2009 08:00:00 GMT</pubDate>",
       at(1252310400)},
      {"unreadable pubDate falls back to the Dublin Core date",
       "<pubDate>yesterday</pubDate><dc:date>2021-03-04T05:06:07Z</dc:date>", at(1614834367)},
      {"no readable date", "<pubDate>soon</pubDate><dc:date>later</dc:date>", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string doc =
        std::string("<rss xmlns:dc='http://purl.org/dc/elements/1.1/'><channel><item>") + c.item +
        "</item></channel></rss>";
    Feed feed = readDocument(doc);
    ASSERT_EQ(feed.Items.size(), 1u) << c.name;
    EXPECT_EQ(feed.Items[0].PublishedAt, c.published) << c.name;
    EXPECT_EQ(feed.Items[0].UpdatedAt, std::nullopt) << c.name;
  }
}

TEST(RssReaderTest, ItemsInsideTheChannelComeBeforeThoseAtTheRoot) {
  // In document order the titles run root 1, channel 1, channel 2, root 2. The expected list moves
  // the channel's items ahead of the root's, while each group keeps its own order.
  Feed feed = readDocument(
      "<rss><item><title>root 1</title></item><channel><item><title>channel 1</title></item>"
      "<item><title>channel 2</title></item></channel><item><title>root 2</title></item></rss>");
  std::vector<std::string> titles;
  for (const auto& item : feed.Items) titles.push_back(item.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"channel 1", "channel 2", "root 1", "root 2"}));
}

TEST(RssReaderTest, HtmlInsideADescriptionIsKeptAsMarkup) {
  Feed feed = readDocument(
      "<rss><channel><item><description><p>Line<br>break &amp; <img src='a.png'/></p>"
      "</description><title>after</title></item></channel></rss>");
  ASSERT_EQ(feed.Items.size(), 1u);
  // The br without an end tag does not swallow the end of the description. Tags are copied as
  // written, single quotes included, but the reference in the text is decoded because it stands
  // outside CDATA. The title checked next shows that reading resumes right behind the description.
  EXPECT_EQ(feed.Items[0].Description, "<p>Line<br>break & <img src='a.png'/></p>");
  EXPECT_EQ(feed.Items[0].Title, "after");
}

}  // namespace
}  // namespace feeds
