/*
 * Pins the tolerant XML layer under the feed readers: the text rule in elementText, the look at
 * the prolog in readXmlProlog, and the XmlReader that steps through start and end tokens. After a
 * start token the tests ask for the element's name and attributes, or read its whole content in
 * one call, which also consumes its end tag. The walk helper flattens a document into a list of
 * strings so that structure and errors can be compared as plain data.
 */
#include "feeds/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace feeds {
namespace {

TEST(ElementTextTest, AppliesTheTextRuleOfFeedElements) {
  struct Case {
    const char* name;
    const char* inner;
    const char* want;
  };
  // Decoding is a single pass over the text outside CDATA, so a doubly escaped less-than comes out
  // singly escaped. What cannot be decoded is kept as written, including a reference without its
  // semicolon and code points such as a surrogate or one above U+10FFFF. Numbers 128 to 159 are
  // read as windows-1252: 146 becomes U+2019, the right single quote, and 128 becomes U+20AC, the
  // euro sign.
  const Case cases[] = {
      {"trims white space", "  \r\n\t plain \n ", "plain"},
      {"escaped markup becomes markup", "&lt;p&gt;Tom &amp; Jerry&lt;/p&gt;", "<p>Tom & Jerry</p>"},
      {"decodes only once", "&amp;lt;b&amp;gt;", "&lt;b&gt;"},
      {"CDATA keeps its references", "<![CDATA[<p>Tom &amp; Jerry</p>]]>",
       "<p>Tom &amp; Jerry</p>"},
      {"text outside CDATA is decoded", "&lt;a<![CDATA[&lt;b]]>&gt;", "<a&lt;b>"},
      {"two CDATA sections", "<![CDATA[x]]> &amp; <![CDATA[&y;]]>", "x & &y;"},
      {"unterminated CDATA keeps the rest", "<![CDATA[open &amp;", "open &amp;"},
      {"HTML named entities", "&eacute;&hellip;&nbsp;&mdash;",
       "\xC3\xA9\xE2\x80\xA6\xC2\xA0\xE2\x80\x94"},
      {"entity with digits", "&frac12;", "\xC2\xBD"},
      {"decimal and hex references", "&#233;&#xE9;&#X1F600;", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {"windows-1252 range of numeric references", "&#146;&#128;", "\xE2\x80\x99\xE2\x82\xAC"},
      {"unknown entity kept", "&bogus; &nbsp", "&bogus; &nbsp"},
      {"bare ampersand kept", "Fish & Chips &", "Fish & Chips &"},
      {"malformed numeric references kept", "&#; &#x; &#12a; &#xZZ;", "&#; &#x; &#12a; &#xZZ;"},
      {"disallowed code points kept", "&#0; &#xD800; &#x110000; &#99999999999;",
       "&#0; &#xD800; &#x110000; &#99999999999;"},
      {"entity names are case-sensitive", "&AMP; &Amp;", "& &Amp;"},
      {"child elements stay as markup", "<b>bold</b> &amp; <i>it</i>", "<b>bold</b> & <i>it</i>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elementText(c.inner), c.want) << c.name;
  }
}

TEST(XmlPrologTest, FindsTheRootAndTheDeclaredEncoding) {
  struct Case {
    const char* name;
    const char* doc;
    const char* root;
    const char* encoding;  // nullptr: none declared
  };
  // The root is the first real start tag. The feed names inside the comment and inside the quoted
  // entity value of the doctype must be passed over, or that document would be taken for the wrong
  // format. A prefixed root name is reported with its prefix, without any namespace lookup.
  const Case cases[] = {
      {"declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss/>", "rss", "ISO-8859-1"},
      {"single quotes", "<?xml version='1.0' encoding = 'cp1252' ?>\n<feed>", "feed", "cp1252"},
      {"no encoding", "<?xml version=\"1.0\"?><rss>", "rss", nullptr},
      {"no declaration", "<rss version=\"2.0\">", "rss", nullptr},
      {"comments, PIs, doctype with internal subset",
       "<?xml version=\"1.0\"?><!-- <feed> --><?xml-stylesheet href=\"a.xsl\"?>"
       "<!DOCTYPE rss [<!ENTITY x \"<feed>\">]><rss>",
       "rss", nullptr},
      {"prefixed root", "<rdf:RDF xmlns:rdf=\"x\">", "rdf:RDF", nullptr},
      {"stray text before the root", "junk <rss>", "rss", nullptr},
  };
  for (const auto& c : cases) {
    auto prolog = readXmlProlog(c.doc);
    ASSERT_TRUE(prolog.has_value()) << c.name << ": " << prolog.error().message();
    EXPECT_EQ(prolog->root_name, c.root) << c.name;
    if (c.encoding == nullptr) {
      EXPECT_FALSE(prolog->encoding.has_value()) << c.name;
    } else {
      EXPECT_EQ(prolog->encoding.value_or("<none>"), c.encoding) << c.name;
    }
  }
}

TEST(XmlPrologTest, MalformedMarkupBeforeTheRootIsAnError) {
  // Each of these ends without a usable start tag: nothing opens at all, a construct before the
  // root never closes, a space follows the less-than sign, or an end tag comes first.
  const char* cases[] = {
      "",
      "no markup at all",
      "<!-- unterminated comment <rss>",
      "<?xml version=\"1.0\"",
      "<!DOCTYPE rss [ <!ENTITY x 'y'> <rss>",
      "< rss>",
      "</rss>",
  };
  for (const char* doc : cases) EXPECT_FALSE(readXmlProlog(doc).has_value()) << doc;
}

// The start tags that a walk over `doc` meets, as "group:local", with "/" for each end tag.
std::vector<std::string> walk(std::string_view doc) {
  XmlReader reader(doc);
  std::vector<std::string> seen;
  while (true) {
    auto token = reader.next();
    if (!token) {
      // The error becomes the last entry and ends the walk, so a test can find the message at the
      // back of the list behind the tags read before it.
      seen.push_back("error: " + token.error().message());
      return seen;
    }
    if (*token == XmlReader::Token::kEndOfDocument) return seen;
    if (*token == XmlReader::Token::kEnd) {
      seen.push_back("/");
      continue;
    }
    seen.push_back(std::string(reader.name().group) + ":" + std::string(reader.name().local));
  }
}

TEST(XmlReaderTest, GroupsElementsByNamespace) {
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> want;
  };
  // The group comes from the namespace URI when it is a known one, so the prefix d bound to Dublin
  // Core reads as dc. Otherwise the document's prefix is the group, except that rss and rdf give
  // an empty group. Bindings follow the element that declares them: inside a, x:t is dc:t, and
  // after a has ended the same tag is x:t again. A self-closing element yields both a start and an
  // end.
  const Case cases[] = {
      {"ordinary prefixes",
       "<rss:rss xmlns:rss='x'><rdf:li/><content:encoded/><plain/></rss:rss>",
       {":rss", ":li", "/", "content:encoded", "/", ":plain", "/", "/"}},
      {"Dublin Core and iTunes under any prefix",
       "<rss xmlns:d='http://purl.org/dc/elements/1.1/' "
       "xmlns:i='http://www.itunes.com/dtds/podcast-1.0.dtd'><d:date/><i:image/></rss>",
       {":rss", "dc:date", "/", "itunes:image", "/", "/"}},
      {"Atom and content namespaces",
       "<rss xmlns:a='http://www.w3.org/2005/Atom' "
       "xmlns:c='http://purl.org/rss/1.0/modules/content/'><a:link/><c:encoded/></rss>",
       {":rss", "atom:link", "/", "content:encoded", "/", "/"}},
      {"unknown namespace keeps the document's prefix",
       "<rss xmlns:media='http://search.yahoo.com/mrss/'><media:title/></rss>",
       {":rss", "media:title", "/", "/"}},
      {"unbound prefix keeps the document's prefix",
       "<rss><dc:title/></rss>",
       {":rss", "dc:title", "/", "/"}},
      {"bindings end with their element",
       "<rss><a xmlns:x='http://purl.org/dc/elements/1.1/'><x:t/></a><x:t/></rss>",
       {":rss", ":a", "dc:t", "/", "/", "x:t", "/", "/"}},
      {"inner binding shadows the outer one",
       "<rss xmlns:x='http://purl.org/dc/elements/1.1/'><a xmlns:x='urn:other'><x:t/></a></rss>",
       {":rss", ":a", "x:t", "/", "/", "/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.doc), c.want) << c.name;
}

TEST(XmlReaderTest, SkipsWhatIsNotAnElement) {
  // The less-than sign in "a < b" is followed by a space and counts as text, and the tag inside
  // CDATA yields no token. Text behind the root's end tag is passed over without an error.
  EXPECT_EQ(walk("<?xml version='1.0'?><!DOCTYPE rss><!-- c --><rss>text<?pi x?><!-- <x> -->"
                 "<![CDATA[<y>]]>a < b<x/></rss><!-- after -->trailing"),
            (std::vector<std::string>{":rss", ":x", "/", "/"}));
}

TEST(XmlReaderTest, NamesAreComparedWithoutRegardToCase) {
  XmlReader reader("<RSS><Channel></CHANNEL></rss>");
  ASSERT_EQ(reader.next().value(), XmlReader::Token::kStart);
  EXPECT_TRUE(reader.name().is("", "rss"));
  ASSERT_EQ(reader.next().value(), XmlReader::Token::kStart);
  EXPECT_TRUE(reader.name().is("", "channel"));
  EXPECT_EQ(reader.next().value(), XmlReader::Token::kEnd);
  EXPECT_EQ(reader.next().value(), XmlReader::Token::kEnd);
  EXPECT_EQ(reader.next().value(), XmlReader::Token::kEndOfDocument);
}

TEST(XmlReaderTest, ReadsAttributesDecoded) {
  // A reference in an attribute value is decoded, and names are found whatever their case. An
  // attribute without a value is present and empty, which the caller can tell from a missing one,
  // since that gives std::nullopt.
  XmlReader reader(
      "<link rel=\"alternate\" HREF='a?x=1&amp;y=2' bare empty=\"\" "
      "unquoted=v>x</link>");
  ASSERT_EQ(reader.next().value(), XmlReader::Token::kStart);
  EXPECT_EQ(reader.attribute("rel"), "alternate");
  EXPECT_EQ(reader.attribute("href"), "a?x=1&y=2");
  EXPECT_EQ(reader.attribute("bare"), "");
  EXPECT_EQ(reader.attribute("empty"), "");
  EXPECT_EQ(reader.attribute("unquoted"), "v");
  EXPECT_EQ(reader.attribute("missing"), std::nullopt);
}

TEST(XmlReaderTest, InnerMarkupToleratesHtml) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // Nesting is tracked just far enough to find the right end tag: the inner d is closed first, so
  // the outer one ends at the second end tag. An end tag also closes children left open inside its
  // element, and one that matches nothing open is kept as markup. The result is the source text
  // between the tags, with nothing decoded or repaired.
  const Case cases[] = {
      {"void element closed by the outer end tag", "<d>a<br>b<img src='x'></d>",
       "a<br>b<img src='x'>"},
      {"nested element of the same name", "<d><d>x</d></d>", "<d>x</d>"},
      {"stray end tag kept", "<d>a</p>b</d>", "a</p>b"},
      {"end tag closes unclosed children", "<d><p>a<b>b</p></d>", "<p>a<b>b</p>"},
      {"markup inside CDATA and comments is not structure", "<d><![CDATA[</d>]]><!-- </d> --></d>",
       "<![CDATA[</d>]]><!-- </d> -->"},
      {"'>' inside an attribute value", "<d><a title='a>b'>x</a></d>", "<a title='a>b'>x</a>"},
      {"self-closing element", "<d/>", ""},
      {"end tag in another case", "<D>x</d>", "x"},
  };
  for (const auto& c : cases) {
    XmlReader reader(c.doc);
    ASSERT_EQ(reader.next().value(), XmlReader::Token::kStart) << c.name;
    auto inner = reader.readInnerMarkup();
    ASSERT_TRUE(inner.has_value()) << c.name << ": " << inner.error().message();
    EXPECT_EQ(*inner, c.want) << c.name;
    // The end of the document must come directly after the read. If the end tag were left behind,
    // an end token would show up here.
    EXPECT_EQ(reader.next().value(), XmlReader::Token::kEndOfDocument) << c.name;
  }
}

TEST(XmlReaderTest, BrokenStructureIsAnErrorWithItsLine) {
  struct Case {
    const char* doc;
    const char* want;  // part of the message
  };
  const Case cases[] = {
      {"<rss>\n<channel>\n</rss>", "line 3: element <channel> closed by </rss>"},
      {"<rss><channel><title>x</title>", "unexpected end of document inside <channel>"},
      {"<rss>\n<!-- never closed", "line 2: unterminated comment"},
      {"<rss><![CDATA[ never closed", "unterminated CDATA section"},
      {"<rss><item title='x", "unterminated attribute value"},
      {"<rss><item", "unterminated tag"},
      {"<rss></item", "unterminated end tag"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen = walk(c.doc);
    ASSERT_FALSE(seen.empty()) << c.doc;
    EXPECT_NE(seen.back().find(c.want), std::string::npos) << c.doc << " gave " << seen.back();
  }
}

TEST(XmlReaderTest, ReadingTheTextOfAnUnfinishedElementIsAnError) {
  XmlReader reader("<rss><title>never closed");
  // The first token is rss and the second is title, so readText starts inside title and reaches
  // the end of the input without its end tag. It must report that and not return the text read so
  // far.
  ASSERT_EQ(reader.next().value(), XmlReader::Token::kStart);
  ASSERT_EQ(reader.next().value(), XmlReader::Token::kStart);
  auto text = reader.readText();
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message().find("inside <title>"), std::string::npos);
}

}  // namespace
}  // namespace feeds
