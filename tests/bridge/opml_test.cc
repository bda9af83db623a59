#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/web/opml_reader.h"
#include "bridge/web/opml_writer.h"
#include "feeds/xml_reader.h"
#include "tests/support/fixture_file.h"

namespace bridge {
namespace {

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<OpmlFeed>& feeds) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const OpmlFeed& f : feeds) out.emplace_back(f.xmlUrl, f.title);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ReadOpml, ExportsOfFeedReadersInTheirShapes) {
  struct Case {
    const char* file;
    Pairs feeds;
  };
  const Case cases[] = {
      {"folders_v2.opml", {{"BASE/feed.xml", "First & Best"}, {"BASE/news/rss", "News"}}},
      {"namespaced_v2.opml", {{"BASE/feed.xml", "First"}, {"BASE/plain.txt", "Not a feed"}}},
      // Folders inside folders; a URL listed twice is read once.
      {"nested_v1.opml",
       {{"BASE/news/rss", "News"}, {"BASE/gone.xml", "Gone"}, {"BASE/feed.xml", "First again"}}},
  };
  for (const Case& c : cases) {
    auto feeds = readOpml(tavrin_test::readFixtureFile(std::string("bridge/opml/") + c.file));
    ASSERT_TRUE(feeds) << c.file << ": " << feeds.error().message();
    EXPECT_EQ(pairs(*feeds), c.feeds) << c.file;
  }
}

TEST(ReadOpml, ReadsTheEncodingItsDeclarationNames) {
  const auto outline = [](std::string_view declaration, std::string_view title) {
    return std::string(declaration) + "<opml version=\"2.0\"><body><outline text=\"" +
           std::string(title) + "\" xmlUrl=\"https://f.example/\"/></body></opml>";
  };
  struct Case {
    const char* name;
    std::string document;
    std::string title;
  };
  const Case cases[] = {
      {"ISO-8859-1", outline("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "caf\xe9"),
       "caf\xc3\xa9"},
      {"a label in another case", outline("<?xml version='1.0' encoding='latin1'?>", "caf\xe9"),
       "caf\xc3\xa9"},
      {"windows-1252 quotes",
       outline("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "\x93hi\x94"),
       "\xe2\x80\x9chi\xe2\x80\x9d"},
      {"KOI8-R", outline("<?xml version=\"1.0\" encoding=\"koi8-r\"?>", "\xf0\xd2\xc9"),
       "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"UTF-8 declared", outline("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "caf\xc3\xa9"),
       "caf\xc3\xa9"},
      {"no declaration", outline("", "caf\xc3\xa9"), "caf\xc3\xa9"},
      // A UTF-16 declaration in a document that reads as ASCII cannot be true.
      {"UTF-16 claimed", outline("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "caf\xc3\xa9"),
       "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto feeds = readOpml(c.document);
    ASSERT_TRUE(feeds) << c.name << ": " << feeds.error().message();
    EXPECT_EQ(pairs(*feeds), (Pairs{{"https://f.example/", c.title}})) << c.name;
  }
  auto unknown = readOpml(outline("<?xml version=\"1.0\" encoding=\"x-klingon\"?>", "x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "the OPML document's encoding \"x-klingon\" is not known");
  // An encoding that reads every document as one replacement character leaves no list.
  auto hidden = readOpml(outline("<?xml version=\"1.0\" encoding=\"iso-2022-kr\"?>", "x"));
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().message().starts_with("not an OPML document"))
      << hidden.error().message();
}

// Each outline has its own number as URL, because the reader drops repeated URLs and equal ones
// would never reach the feed limit. 100,000 of them take about 2.5 MB, below the 4 MiB size limit,
// so it is the count that gets refused.
std::string outlines(size_t count) {
  std::string doc = "<opml version=\"2.0\"><body>";
  for (size_t i = 0; i < count; ++i) {
    doc += "<outline xmlUrl=\"" + std::to_string(i) + "\"/>";
  }
  return doc + "</body></opml>";
}

TEST(ReadOpml, BrokenAndHostileDocumentsAreRefusedWhole) {
  // Expands to just 100 characters, ten times ten, so the declaration itself must be refused, not
  // the expanded size.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE opml [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><opml version=\"2.0\"><body><outline text=\"&b;\" "
      "xmlUrl=\"https://f.example/\"/></body></opml>";
  std::string deep = "<opml version=\"2.0\"><body>";
  for (int i = 0; i < 100; ++i) deep += "<outline text=\"folder\">";
  deep += "<outline xmlUrl=\"https://f.example/\"/>";
  for (int i = 0; i < 100; ++i) deep += "</outline>";
  deep += "</body></opml>";
  struct Case {
    const char* name;
    std::string document;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "not an OPML document"},
      {"a feed, not a list", "<rss version=\"2.0\"><channel/></rss>", "not an OPML document"},
      {"cut off", "<opml version=\"2.0\"><body><outline xmlUrl=\"https://f.example/\"",
       "broken OPML document"},
      {"mismatched end tag", "<opml><body><outline xmlUrl=\"x\"></body></opml>",
       "broken OPML document"},
      {"entities", laughs, "OPML documents may not declare entities"},
      {"10 MB", "<opml version=\"2.0\"><body>" + std::string(10 << 20, ' ') + "</body></opml>",
       "the OPML document is larger than 4 MiB"},
      {"100,000 outlines", outlines(100'000), "the OPML document lists more than 10000 feeds"},
      {"deep folders", deep, "the OPML document nests outlines deeper than 64"},
  };
  for (const Case& c : cases) {
    auto feeds = readOpml(c.document);
    ASSERT_FALSE(feeds) << c.name;
    // Only the start of the message is fixed, which leaves room for details after it.
    EXPECT_TRUE(feeds.error().message().starts_with(c.error))
        << c.name << ": " << feeds.error().message();
  }
  // The limit itself is allowed: exactly kMaxOpmlFeeds feeds are read.
  EXPECT_EQ(readOpml(outlines(kMaxOpmlFeeds)).value().size(), kMaxOpmlFeeds);
}

TEST(WriteOpml, ReadsBackWithHostileTitlesAndUrls) {
  const std::vector<OpmlEntry> entries = {
      {"https://a.example/feed?x=1&y=2", "Tom & \"Jerry\" <3", ""},
      {"https://b.example/rss", "two\nlines\ttab\x01", ""},
  };
  const std::string opml = writeOpml(entries);
  EXPECT_TRUE(opml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">"));
  auto feeds = readOpml(opml);
  ASSERT_TRUE(feeds) << feeds.error().message();
  EXPECT_EQ(pairs(*feeds), (Pairs{{"https://a.example/feed?x=1&y=2", "Tom & \"Jerry\" <3"},
                                  {"https://b.example/rss", "two\nlines\ttab"}}));
  EXPECT_EQ(readOpml(writeOpml({})).value().size(), 0u);
}

// The site of each outline as a feed reader reads it back: htmlUrl, or "(none)".
std::vector<std::string> htmlUrls(const std::string& opml) {
  feeds::XmlReader reader(opml);
  std::vector<std::string> sites;
  for (auto token = reader.next(); token && *token != feeds::XmlReader::Token::kEndOfDocument;
       token = reader.next()) {
    if (*token == feeds::XmlReader::Token::kStart && reader.name().is("", "outline")) {
      sites.push_back(reader.attribute("htmlUrl").value_or("(none)"));
    }
  }
  return sites;
}

TEST(WriteOpml, KeepsTheSiteOfEachFeedWhereItIsKnown) {
  const std::vector<OpmlEntry> entries = {
      {"https://a.example/feed", "A", "https://a.example/?from=feed&x=\"1\""},
      {"https://b.example/rss", "b.example-rss", ""},
  };
  const std::string opml = writeOpml(entries);
  EXPECT_NE(
      opml.find("<outline type=\"rss\" text=\"A\" title=\"A\" xmlUrl=\"https://a.example/feed\" "
                "htmlUrl=\"https://a.example/?from=feed&amp;x=&quot;1&quot;\"/>"),
      std::string::npos)
      << opml;
  EXPECT_EQ(htmlUrls(opml),
            (std::vector<std::string>{"https://a.example/?from=feed&x=\"1\"", "(none)"}));
  // Read back, the list is the same feeds with the same titles.
  EXPECT_EQ(pairs(readOpml(opml).value()),
            (Pairs{{"https://a.example/feed", "A"}, {"https://b.example/rss", "b.example-rss"}}));
}

}  // namespace
}  // namespace bridge
