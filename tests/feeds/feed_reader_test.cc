#include "feeds/feed_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/feeds/feed_fixtures.h"

namespace feeds {
namespace {

using namespace std::string_literals;

constexpr const char* kUnrecognised = "Failed to detect feed type";

TEST(FeedReaderTest, BodiesOfNoKnownFormatAreNotRecognised) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"only white space and byte-order mark bytes", "\xEF\xBB\xBF \r\n\t\0\xFE\xFF"s},
      {"HTML page", "<!DOCTYPE html>\n<html><head><title>x</title></head></html>"},
      {"other XML root", "<?xml version=\"1.0\"?><opml version=\"2.0\"></opml>"},
      {"Atom entry document",
       "<entry xmlns=\"http://www.w3.org/2005/Atom\"><title>x</title></entry>"},
      {"JSON array", "[{\"title\": \"x\"}]"},
      {"broken JSON", "{\"title\": \"x\", }"},
      {"unterminated JSON", "{\"title\": \"x\""},
      {"plain text", "Not Found"},
      {"malformed XML before the root", "<?xml version=\"1.0\"?><!-- no end <rss>"},
      {"no root element", "<?xml version=\"1.0\"?>"},
      {"unknown encoding label", "<?xml version=\"1.0\" encoding=\"utf-7\"?><rss></rss>"},
      {"EBCDIC label", "<?xml version=\"1.0\" encoding=\"ebcdic-cp-us\"?><rss></rss>"},
      {"encoding that decodes to the replacement character",
       "<?xml version=\"1.0\" encoding=\"iso-2022-kr\"?><rss></rss>"},
  };
  for (const auto& c : cases) {
    auto feed = readFeed(c.body);
    ASSERT_FALSE(feed.has_value()) << c.name;
    EXPECT_EQ(feed.error().message(), kUnrecognised) << c.name;
  }
}

TEST(FeedReaderTest, DetectsTheFormatFromTheRoot) {
  struct Case {
    const char* name;
    std::string body;
    const char* title;
  };
  const Case cases[] = {
      {"RSS", "<rss version=\"2.0\"><channel><title>r</title></channel></rss>", "r"},
      {"RSS root in capitals", "<RSS><CHANNEL><TITLE>R</TITLE></CHANNEL></RSS>", "R"},
      {"RDF root",
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
       "<channel><title>d</title></channel></rdf:RDF>",
       "d"},
      {"Atom", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>a</title></feed>", "a"},
      {"leading white space, NUL and BOM bytes",
       "\0\n \xFF\xFE\xEF\xBB\xBF<rss><channel><title>b</title></channel></rss>"s, "b"},
      {"JSON Feed", "  \n{\"version\": \"https://jsonfeed.org/version/1\", \"title\": \"j\"}", "j"},
      {"UTF-16LE with byte-order mark",
       "\xFF\xFE<\0r\0s\0s\0>\0<\0c\0h\0a\0n\0n\0e\0l\0>\0<\0t\0i\0t\0l\0e\0>\0"
       "\xE9\0<\0/\0t\0i\0t\0l\0e\0>\0<\0/\0c\0h\0a\0n\0n\0e\0l\0>\0<\0/\0r\0s\0s\0>\0"s,
       "\xC3\xA9"},
      {"declared UTF-16 in a document that reads as ASCII",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><rss><channel><title>u</title></channel></rss>",
       "u"},
  };
  for (const auto& c : cases) {
    auto feed = readFeed(c.body);
    ASSERT_TRUE(feed.has_value()) << c.name << ": " << feed.error().message();
    EXPECT_EQ(feed->Title, c.title) << c.name;
  }
}

TEST(FeedReaderTest, ErrorsAfterDetectionAreTheReadersOwn) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // part of the message
  };
  const Case cases[] = {
      {"XML broken after the root", "<rss><channel><title>x</title></rss>",
       "element <channel> closed by </rss>"},
      {"truncated RSS", "<rss><channel><item><title>x</title>", "unexpected end of document"},
      {"data after the JSON value", "{\"title\": \"x\"} {\"title\": \"y\"}", "data after"},
      {"JSON Feed field of the wrong type", "{\"title\": 5}", "\"title\""},
  };
  for (const auto& c : cases) {
    auto feed = readFeed(c.body);
    ASSERT_FALSE(feed.has_value()) << c.name;
    EXPECT_NE(feed.error().message(), kUnrecognised) << c.name;
    EXPECT_NE(feed.error().message().find(c.want), std::string::npos)
        << c.name << " gave " << feed.error().message();
  }
}

TEST(FeedReaderTest, ConvertsDeclaredCharsetsToUtf8) {
  struct Case {
    const char* file;
    const char* title;
    const char* description;
  };
  const Case cases[] = {
      {"windows_1252.xml", "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D",
       "\xEF\xBF\xBD"},
      // An ISO-8859-1 label decodes as windows-1252, so 0x80 is the euro sign.
      {"iso_8859_1.xml",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "\xE2\x82\xAC is the euro in windows-1252"},
      {"shift_jis.xml", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ""},
  };
  for (const auto& c : cases) {
    auto feed = readFeed(fixture(c.file));
    ASSERT_TRUE(feed.has_value()) << c.file << ": " << feed.error().message();
    EXPECT_EQ(feed->Title, c.title) << c.file;
    EXPECT_EQ(feed->Description, c.description) << c.file;
  }
  auto shift_jis = readFeed(fixture("shift_jis.xml"));
  ASSERT_TRUE(shift_jis.has_value());
  ASSERT_EQ(shift_jis->Items.size(), 1u);
  EXPECT_EQ(shift_jis->Items[0].Title, "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88");
}

TEST(FeedReaderTest, RepairsInvalidUtf8InUtf8Documents) {
  auto feed = readFeed("<rss><channel><title>bad \xFF byte</title></channel></rss>");
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  EXPECT_EQ(feed->Title, "bad \xEF\xBF\xBD byte");
}

TEST(FeedReaderTest, ByteOrderMarkAndBlankLineBeforeTheRss) {
  auto feed = readFeed(fixture("bom_blank_line.xml"));
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  EXPECT_EQ(feed->Title, "BOM first");
  ASSERT_EQ(feed->Items.size(), 1u);
  EXPECT_EQ(feed->Items[0].Title, "One");
}

TEST(FeedReaderTest, KeepsItemContents) {
  auto feed = readFeed(fixture("rss_2.0.xml"));
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_FALSE(feed->Items.empty());
  EXPECT_EQ(feed->Items[0].Content, "<p>The whole text</p>");
}

TEST(FeedReaderTest, BadInputNeverCrashes) {
  // Every prefix of a document exercises each unterminated construct once.
  const std::string documents[] = {fixture("rss_2.0.xml"), fixture("atom.xml"),
                                   fixture("rss_1.0.xml"), fixture("json_feed_1.1.json")};
  for (const auto& doc : documents) {
    for (size_t length = 0; length <= doc.size(); ++length) {
      auto feed = readFeed(std::string_view(doc).substr(0, length));
      if (!feed) {
        EXPECT_FALSE(feed.error().message().empty());
      }
    }
  }
  std::string deep(200000, '[');
  EXPECT_FALSE(readFeed("{\"a\":" + deep).has_value());
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  EXPECT_FALSE(readFeed("<rss>" + nested).has_value());
}

}  // namespace
}  // namespace feeds
