#include "feeds/json_feed_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/feeds/feed_fixtures.h"

namespace feeds {
namespace {

std::optional<nostr::Timestamp> at(int64_t seconds) { return nostr::Timestamp::FromUnix(seconds); }

TEST(JsonFeedReaderTest, Version11Feed) {
  auto feed = readJsonFeed(fixture("json_feed_1.1.json"));
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  EXPECT_EQ(feed->Title, "JSON Feed");
  EXPECT_EQ(feed->Description, "A feed in JSON");
  EXPECT_EQ(feed->Link, "https://jsonfeed.org/");
  EXPECT_EQ(feed->Image, FeedImage{"https://jsonfeed.org/graphics/icon.png"});  // not favicon
  EXPECT_EQ(feed->PublishedAt, at(1495040532));  // the first item's date_published
  ASSERT_EQ(feed->Items.size(), 2u);

  const FeedItem& first = feed->Items[0];
  EXPECT_EQ(first.Title, "Announcing JSON Feed");
  EXPECT_EQ(first.Description, "We are announcing <b>JSON Feed</b>");
  EXPECT_EQ(first.Content,
            "<p>We \xE2\x80\x94 Manton Reece and Brent Simmons \xE2\x80\x94 have noticed...</p>");
  EXPECT_EQ(first.Link, "https://jsonfeed.org/2017/05/17/announcing_json_feed");
  EXPECT_EQ(first.PublishedAt, at(1495040532));
  EXPECT_EQ(first.UpdatedAt, at(1495126932));

  const FeedItem& second = feed->Items[1];
  EXPECT_EQ(second.Content, "Plain text only");  // content_text when there is no content_html
  EXPECT_EQ(second.UpdatedAt, std::nullopt);
}

TEST(JsonFeedReaderTest, FieldMapping) {
  struct Case {
    const char* name;
    const char* doc;
    std::optional<FeedImage> image;
    std::optional<nostr::Timestamp> published;
    size_t items;
  };
  const Case cases[] = {
      {"no items: no publication time", "{\"version\": \"https://jsonfeed.org/version/1\"}",
       std::nullopt, std::nullopt, 0},
      {"empty items", "{\"items\": []}", std::nullopt, std::nullopt, 0},
      {"first item without a date",
       "{\"items\": [{}, {\"date_published\": \"2004-01-02T03:04:05Z\"}]}", std::nullopt,
       std::nullopt, 2},
      {"empty icon", "{\"icon\": \"\"}", std::nullopt, std::nullopt, 0},
      {"null fields count as missing", "{\"title\": null, \"icon\": null, \"items\": null}",
       std::nullopt, std::nullopt, 0},
      {"icon", "{\"icon\": \"i.png\", \"favicon\": \"f.ico\"}", FeedImage{"i.png"}, std::nullopt,
       0},
      {"unknown fields are ignored",
       "{\"_ext\": {\"a\": [1, 2.5e3, true, false, null]}, \"items\": [{\"id\": 7, "
       "\"date_published\": \"2004-01-02T03:04:05Z\"}]}",
       std::nullopt, at(1073012645), 1},
  };
  for (const auto& c : cases) {
    auto feed = readJsonFeed(c.doc);
    ASSERT_TRUE(feed.has_value()) << c.name << ": " << feed.error().message();
    EXPECT_EQ(feed->Image, c.image) << c.name;
    EXPECT_EQ(feed->PublishedAt, c.published) << c.name;
    EXPECT_EQ(feed->Items.size(), c.items) << c.name;
  }
}

TEST(JsonFeedReaderTest, DocumentsThatDoNotFitAreErrors) {
  struct Case {
    const char* doc;
    const char* want;  // part of the message
  };
  const Case cases[] = {
      {"{\"title\": \"a\"} x", "data after the top-level value"},
      {"{\"title\": \"a\"}{}", "data after the top-level value"},
      {"{\"title\": 1}", "field \"title\" is not a string"},
      {"{\"items\": {}}", "field \"items\" is not an array"},
      {"{\"items\": [1]}", "an item is not an object"},
      {"{\"items\": [{\"url\": [\"x\"]}]}", "field \"url\" is not a string"},
      {"{\"title\": \"\xFF\"}", "json feed: "},  // not UTF-8
      {"{\"title\": ", "not well-formed JSON"},
  };
  for (const auto& c : cases) {
    auto feed = readJsonFeed(c.doc);
    ASSERT_FALSE(feed.has_value()) << c.doc;
    EXPECT_NE(feed.error().message().find(c.want), std::string::npos)
        << c.doc << " gave " << feed.error().message();
  }
}

TEST(JsonValueLengthTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    const char* text;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"{}", 2},
      {"{} trailing", 2},
      {"{ \"a\" : [1, -2.5E+3, \"s\\u00e9\\n\", true, false, null, {}] } x", 58},
      {"[]", 2},
      {"\"str\"x", 5},
      {"0", 1},
      {"{\"a\":1,}", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{1:2}", std::nullopt},
      {"[1,]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"{\"a\":01}", std::nullopt},
      {"{\"a\":1.}", std::nullopt},
      {"{\"a\":\"bad \\x escape\"}", std::nullopt},
      {"{\"a\":\"raw\ncontrol\"}", std::nullopt},
      {"{\"a\":tru}", std::nullopt},
      {"{\"a\":[}", std::nullopt},
      {"{\"a\":1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonValueLength(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace feeds
