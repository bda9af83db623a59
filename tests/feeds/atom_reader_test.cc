/*
 * Checks how readAtom turns Atom 1.0 and 0.3 markup into a Feed, and how resolveUrl joins a
 * reference to a base. Two tests compare the fields read from whole fixture documents. The others
 * are tables of small cases: fragments are wrapped in a feed element and parsed through
 * readDocument, while URL pairs go straight to resolveUrl. The tables share no state, so a row can
 * be added or moved without touching the rest.
 */
#include "feeds/atom_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "feeds/feed_reader.h"
#include "tests/feeds/feed_fixtures.h"

namespace feeds {
namespace {

// A parse failure is recorded along with the document text, then an empty Feed is returned so that
// the caller carries on. Callers must therefore assert the size of Items before indexing it.
// ASSERT_TRUE would not compile here, because it returns without a value.
Feed readDocument(const std::string& doc) {
  XmlReader reader(doc);
  auto feed = readAtom(reader);
  EXPECT_TRUE(feed.has_value()) << doc << ": " << (feed ? "" : feed.error().message());
  return feed.value_or(Feed{});
}

// Wraps the expected time in an optional, so that a present date and std::nullopt can be compared
// with a feed field in the same way.
std::optional<nostr::Timestamp> at(int64_t seconds) { return nostr::Timestamp::FromUnix(seconds); }

TEST(AtomReaderTest, Atom10Feed) {
  Feed feed = readFixture("atom.xml");
  EXPECT_EQ(feed.Title, "Example Feed");
  EXPECT_EQ(feed.Description, "A <em>lot</em> of effort");
  // The first alternate link, resolved against the feed's xml:base; the icon is no image.
  EXPECT_EQ(feed.Link, "https://example.org/blog/index.html");
  EXPECT_EQ(feed.Image, FeedImage{"https://example.org/blog/images/logo.png"});
  EXPECT_EQ(feed.PublishedAt, std::nullopt);  // never for Atom, even with a feed <updated>
  // Has to be an assertion: the references below index Items and would be out of bounds if the
  // count were wrong.
  ASSERT_EQ(feed.Items.size(), 2u);

  const FeedItem& first = feed.Items[0];
  EXPECT_EQ(first.Title, "Robots <b>Run</b> Amok");                // xhtml: the div's inline markup
  EXPECT_EQ(first.Link, "https://example.org/2003/12/13/atom03");  // empty rel; entry xml:base
  EXPECT_EQ(first.Description, "Some &amp; text.");
  EXPECT_EQ(first.Content, "<p>Full text</p>");
  // The two expected times differ by 21633 seconds, so a reader that swapped published and updated
  // would fail here.
  EXPECT_EQ(first.PublishedAt, at(1071318569));
  EXPECT_EQ(first.UpdatedAt, at(1071340202));

  const FeedItem& only_updated = feed.Items[1];
  EXPECT_EQ(only_updated.Link, "https://other.example/only-updated");
  // Both fields hold the same second, as EntryDates also expects for an entry that gives just an
  // updated date.
  EXPECT_EQ(only_updated.PublishedAt, at(1073012645));
  EXPECT_EQ(only_updated.UpdatedAt, at(1073012645));
}

// The 0.3 element names must fill the same Feed fields as the 1.0 ones, so code that uses a Feed
// need not know which version was read.
TEST(AtomReaderTest, Atom03Feed) {
  Feed feed = readFixture("atom_0.3.xml");
  EXPECT_EQ(feed.Title, "dive into <mark>");
  EXPECT_EQ(feed.Description, "A <em>lot</em> of effort");  // tagline
  EXPECT_EQ(feed.Link, "http://diveintomark.org/");
  EXPECT_EQ(feed.PublishedAt, std::nullopt);
  ASSERT_EQ(feed.Items.size(), 1u);
  EXPECT_EQ(feed.Items[0].Description, "The summary");
  EXPECT_EQ(feed.Items[0].PublishedAt, at(1071318569));  // issued
  EXPECT_EQ(feed.Items[0].UpdatedAt, at(1071340202));    // modified
}

// The type attribute decides how a title is unwrapped, but the result is a plain string in which
// markup may remain.
TEST(AtomReaderTest, TextConstructsByType) {
  struct Case {
    const char* title;
    const char* want;
  };
  // Escapes are undone once, by the XML layer: &lt;b&gt; becomes <b>, while &amp; inside CDATA
  // stays as written. For xhtml the outer div is dropped, prefixed or not, along with the spaces
  // at its edges; the inner markup and its escapes are kept. The type is matched without regard to
  // case.
  const Case cases[] = {
      {"<title>Less &lt;than&gt;</title>", "Less <than>"},
      {"<title type='text'>AT&amp;T</title>", "AT&T"},
      {"<title type='html'>&lt;b&gt;bold&lt;/b&gt;</title>", "<b>bold</b>"},
      {"<title type='html'><![CDATA[<b>a &amp; b</b>]]></title>", "<b>a &amp; b</b>"},
      {"<title type='xhtml'><div xmlns='http://www.w3.org/1999/xhtml'> <i>x</i> &amp; y </div>"
       "</title>",
       "<i>x</i> &amp; y"},
      {"<title type='xhtml'><xhtml:div xmlns:xhtml='http://www.w3.org/1999/xhtml'>p</xhtml:div>"
       "</title>",
       "p"},
      {"<title type='xhtml'><div/></title>", ""},
      {"<title type='XHTML'><div>X</div></title>", "X"},
  };
  for (const auto& c : cases) {
    Feed feed = readDocument(std::string("<feed xmlns='http://www.w3.org/2005/Atom'>") + c.title +
                             "</feed>");
    EXPECT_EQ(feed.Title, c.want) << c.title;
  }
}

// Link selection is the same for a feed and an entry, so every row is checked in both places.
TEST(AtomReaderTest, AlternateLinks) {
  struct Case {
    const char* name;
    const char* links;
    const char* want;
  };
  // A missing or empty rel counts as alternate, and document order decides between several. When
  // no link qualifies, the result is an empty string and not the self link. In the xml:base row,
  // ../z climbs out of /dir/ and gives /z.
  const Case cases[] = {
      {"no rel", "<link href='a'/>", "a"},
      {"empty rel", "<link rel='' href='a'/>", "a"},
      {"rel alternate", "<link rel='alternate' href='a'/>", "a"},
      {"other rels are skipped",
       "<link rel='self' href='s'/><link rel='enclosure' href='e'/>"
       "<link rel='alternate' href='a'/>",
       "a"},
      {"the first alternate wins", "<link href='a'/><link rel='alternate' href='b'/>", "a"},
      {"only other rels", "<link rel='self' href='s'/>", ""},
      {"relative without a base stays relative", "<link href='/x/y'/>", "/x/y"},
      {"resolved against the link's own xml:base",
       "<link xml:base='https://base.example/dir/' href='../z'/>", "https://base.example/z"},
      {"prefixed Atom elements", "<a:link xmlns:a='http://www.w3.org/2005/Atom' href='p'/>", "p"},
  };
  for (const auto& c : cases) {
    // The same links appear once directly under the feed and once inside its entry. An entry's
    // link leaking into the feed would go unnoticed here, since both are expected to be equal.
    Feed feed = readDocument(std::string("<feed xmlns='http://www.w3.org/2005/Atom'>") + c.links +
                             "<entry>" + c.links + "</entry></feed>");
    EXPECT_EQ(feed.Link, c.want) << c.name;
    ASSERT_EQ(feed.Items.size(), 1u) << c.name;
    EXPECT_EQ(feed.Items[0].Link, c.want) << c.name;
  }
}

TEST(AtomReaderTest, Logo) {
  struct Case {
    const char* name;
    const char* feed;
    std::optional<FeedImage> want;
  };
  // Whitespace around the URL is trimmed, and an empty logo gives no image instead of one with an
  // empty URL. Bases nest: b/ is resolved against /a/ first, then c.png against /a/b/. These feeds
  // declare no namespace, so the reader must accept bare element names too.
  const Case cases[] = {
      {"logo", "<feed><logo> https://x.example/l.png </logo></feed>",
       FeedImage{"https://x.example/l.png"}},
      {"empty logo", "<feed><logo></logo></feed>", std::nullopt},
      {"icon only", "<feed><icon>https://x.example/i.png</icon></feed>", std::nullopt},
      {"logo resolved against nested bases",
       "<feed xml:base='https://x.example/a/'><logo xml:base='b/'>c.png</logo></feed>",
       FeedImage{"https://x.example/a/b/c.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readDocument(c.feed).Image, c.want) << c.name;
}

TEST(AtomReaderTest, EntryDates) {
  struct Case {
    const char* name;
    const char* entry;
    std::optional<nostr::Timestamp> published;
    std::optional<nostr::Timestamp> updated;
  };
  // A published date that cannot be read is treated like a missing one: "someday" gives way to the
  // updated time, and the document still parses. With no date at all, both fields stay unset.
  const Case cases[] = {
      {"published and updated",
       "<published>2003-12-13T18:30:02Z</published><updated>2004-01-02T03:04:05Z</updated>",
       at(1071340202), at(1073012645)},
      {"updated only", "<updated>2004-01-02T03:04:05Z</updated>", at(1073012645), at(1073012645)},
      {"unreadable published falls back to updated",
       "<published>someday</published><updated>2004-01-02T03:04:05Z</updated>", at(1073012645),
       at(1073012645)},
      {"issued and modified",
       "<issued>2003-12-13T18:30:02Z</issued><modified>2004-01-02T03:04:05Z</modified>",
       at(1071340202), at(1073012645)},
      {"no dates", "<title>x</title>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Feed feed = readDocument(std::string("<feed><entry>") + c.entry + "</entry></feed>");
    ASSERT_EQ(feed.Items.size(), 1u) << c.name;
    EXPECT_EQ(feed.Items[0].PublishedAt, c.published) << c.name;
    EXPECT_EQ(feed.Items[0].UpdatedAt, c.updated) << c.name;
  }
}

TEST(ResolveUrlTest, ResolvesReferences) {
  struct Case {
    const char* base;
    const char* reference;
    const char* want;
  };
  // The last segment of the base path is replaced, so d against /b/c gives /b/d, but a bare query
  // keeps the whole path. If the base or the reference cannot be parsed, the reference comes back
  // unchanged, not as an error or an empty string.
  const Case cases[] = {
      {"https://a.example/b/c", "d", "https://a.example/b/d"},
      {"https://a.example/b/c", "../d", "https://a.example/d"},
      {"https://a.example/b/c", "//other.example/x", "https://other.example/x"},
      {"https://a.example/b/c", "?q=1", "https://a.example/b/c?q=1"},
      {"https://a.example/b/c", "http://abs.example/", "http://abs.example/"},
      {"", "relative", "relative"},
      {"not a base", "relative", "relative"},
      {"https://a.example/", "bad ref with spaces", "bad ref with spaces"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveUrl(c.base, c.reference), c.want) << c.base << " + " << c.reference;
  }
}

}  // namespace
}  // namespace feeds
