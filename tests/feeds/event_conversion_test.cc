/*
 * Checks how a feed item becomes a text note and a feed becomes a profile event. The text rules
 * are held in tables that compare whole strings byte for byte, and each table row goes through
 * both the function that builds only the text and the one that builds the event, so the two cannot
 * drift apart. The event tests then check the author key, kind and time. Where no date is given,
 * calls are bracketed between two clock readings, because the time cannot be known beforehand.
 */
#include "feeds/event_conversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace feeds {
namespace {

constexpr std::string_view kPubkey =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The UTF-8 form of U+2026, which is three bytes long. A cut text keeps 249 bytes and then gains
// these three, so it comes to 252 bytes before the link, not 250.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// One row for both note tables: the item's three inputs and the complete text expected from them.
struct NoteCase {
  std::string_view name;
  std::string title;
  std::string description;
  std::string link;
  std::string content;
};

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// The text is the title in double asterisks plus a blank line, then the description without its
// tags, then a blank line and the link. An empty title drops its asterisks and its blank line, but
// the blank line before the link stays even when description and link are both empty. That is why
// "title only" has four line breaks in a row: two after the title and two before the link. Only
// tags are removed: character references, white space and the title's own markup pass through.
TEST(ItemToTextNote, BuildsTheNoteText) {
  const NoteCase cases[] = {
      {"title, paragraph and link", "Hello", "<p>World</p>", "L", "**Hello**\n\nWorld\n\nL"},
      {"no title", "", "<p>World</p>", "L", "World\n\nL"},
      {"no title and no description", "", "", "L", "\n\nL"},
      {"nothing at all", "", "", "", "\n\n"},
      {"title only", "T", "", "https://h/1", "**T**\n\n\n\nhttps://h/1"},
      {"title is not tag-stripped", "<b>T</b>", "d", "L", "**<b>T</b>**\n\nd\n\nL"},
      {"references stay as written", "", "Fish &amp; chips", "L", "Fish &amp; chips\n\nL"},
      {"script text goes", "", "a<script>alert(1)</script>b", "L", "ab\n\nL"},
      {"title element text stays", "", "<title>Kept</title> text", "L", "Kept text\n\nL"},
      {"unclosed tag drops the rest", "", "if a<b then c", "L", "if a\n\nL"},
      {"tag with attribute", "", "a<b c> d", "L", "a d\n\nL"},
      {"white space kept", " T ", "  x\n", "L", "** T **\n\n  x\n\n\nL"},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeedItem item{.Title = c.title, .Description = c.description, .Link = c.link};
    EXPECT_EQ(noteContent(item), c.content);
    // The event must carry exactly the text that noteContent gives, so a change to either path
    // alone fails here.
    EXPECT_EQ(itemToTextNote(kPubkey, item).content, c.content);
  }
}

// The limit counts bytes of title and stripped description together, and the link is added
// afterwards. With title "T", 7 + 243 = 250 bytes stay whole; 7 + 244 = 251 are cut to 249, which
// leaves 242 of the x's before the ellipsis. Tags go before the count: 250 x's inside a paragraph
// element are not cut, and an unclosed tag after 100 x's leaves just those 100, with no ellipsis.
TEST(ItemToTextNote, CutsTextLongerThan250BytesBeforeTheLink) {
  const std::string title = "T";  // "**T**\n\n": 7 bytes
  const NoteCase cases[] = {
      {"exactly 250 bytes with the title", title, repeated('x', 243), "L",
       "**T**\n\n" + repeated('x', 243) + "\n\nL"},
      {"251 bytes with the title", title, repeated('x', 244), "L",
       "**T**\n\n" + repeated('x', 242) + std::string(kEllipsis) + "\n\nL"},
      {"exactly 250 bytes without a title", "", repeated('x', 250), "L",
       repeated('x', 250) + "\n\nL"},
      {"251 bytes without a title", "", repeated('x', 251), "L",
       repeated('x', 249) + std::string(kEllipsis) + "\n\nL"},
      {"length counted after stripping", "", "<p>" + repeated('x', 250) + "</p>", "L",
       repeated('x', 250) + "\n\nL"},
      {"a title longer than 250 bytes loses its closing marks", repeated('a', 300), "desc", "L",
       "**" + repeated('a', 247) + std::string(kEllipsis) + "\n\nL"},
      {"a character straddling the cut keeps its leading byte", "",
       repeated('x', 248) + "\xC3\xA9" + "yyy", "L",
       repeated('x', 248) + "\xC3" + std::string(kEllipsis) + "\n\nL"},
      {"a character ending at the cut stays whole", "", repeated('x', 247) + "\xC3\xA9" + "yy", "L",
       repeated('x', 247) + "\xC3\xA9" + std::string(kEllipsis) + "\n\nL"},
      {"markup past the cut does not matter", "", repeated('x', 260) + "<b unclosed", "L",
       repeated('x', 249) + std::string(kEllipsis) + "\n\nL"},
      {"an unclosed tag before the cut drops the rest", "",
       repeated('x', 100) + "<b " + repeated('y', 300), "L", repeated('x', 100) + "\n\nL"},
      {"the link is never cut", "", "short", repeated('l', 400), "short\n\n" + repeated('l', 400)},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeedItem item{.Title = c.title, .Description = c.description, .Link = c.link};
    EXPECT_EQ(noteContent(item), c.content);
  }
}

// Compares whole events, so a change in how any compared field is filled shows up here, not only
// in the four set below. The non-zero second argument of the timestamp is there so that a
// conversion which dropped it would not pass.
TEST(ItemToTextNote, FillsTheEventFields) {
  const nostr::Timestamp published = nostr::Timestamp::FromUnix(1700000000, 123456789);
  FeedItem item{.Title = "Hello", .Description = "World", .Link = "L", .PublishedAt = published};
  nostr::Event expected;
  expected.pubkey = std::string(kPubkey);
  expected.created_at = published;
  expected.kind = nostr::kKindTextNote;
  expected.content = "**Hello**\n\nWorld\n\nL";
  EXPECT_EQ(itemToTextNote(kPubkey, item), expected);
}

struct DateCase {
  std::string_view name;
  std::optional<nostr::Timestamp> publishedAt;
  std::optional<nostr::Timestamp> updatedAt;
  nostr::Timestamp createdAt;
};

// The published date wins whenever it is present, and the updated date is used only without it. A
// time before 1970 is a real date, not a missing one: -100 is taken although an updated date is
// there too.
TEST(ItemToTextNote, TakesCreatedAtFromPublishedThenUpdated) {
  const nostr::Timestamp published = nostr::Timestamp::FromUnix(1600000000, 5);
  const nostr::Timestamp updated = nostr::Timestamp::FromUnix(1650000000, 7);
  const nostr::Timestamp early = nostr::Timestamp::FromUnix(-100);
  const DateCase cases[] = {
      {"both", published, updated, published},
      {"only published", published, std::nullopt, published},
      {"only updated, as an Atom entry", std::nullopt, updated, updated},
      {"published before 1970", early, updated, early},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeedItem item{.PublishedAt = c.publishedAt, .UpdatedAt = c.updatedAt};
    EXPECT_EQ(itemToTextNote(kPubkey, item).created_at, c.createdAt);
  }
}

// The item is const and has no dates, so each conversion must read the clock afresh. The strict
// comparison between the two calls fails if the time is remembered from the first call or rounded
// to whole seconds.
TEST(ItemToTextNote, WithoutDatesTakesTheTimeOfEachCall) {
  const FeedItem item{.Title = "t"};
  const nostr::Timestamp before = nostr::Timestamp::Now();
  const nostr::Timestamp first = itemToTextNote(kPubkey, item).created_at;
  const nostr::Timestamp second = itemToTextNote(kPubkey, item).created_at;
  const nostr::Timestamp after = nostr::Timestamp::Now();
  EXPECT_LE(before, first);
  EXPECT_LT(first, second);
  EXPECT_LE(second, after);
}

struct ProfileCase {
  std::string_view name;
  Feed feed;
  std::string_view content;
};

TEST(FeedToSetMetadata, WritesTheProfileJson) {
  const ProfileCase cases[] = {
      {"no image: about and name only", Feed{.Title = "A & B", .Description = "D", .Link = "L"},
       R"({"about":"D\n\nL","name":"A \u0026 B"})"},
      {"empty feed", Feed{}, R"({"about":"\n\n","name":""})"},
      {"image without URL", Feed{.Image = FeedImage{}},
       R"({"about":"\n\n","name":"","picture":""})"},
      {"image with URL",
       Feed{.Title = "T", .Link = "https://h/", .Image = FeedImage{"https://h/i.png?a=1&b=2"}},
       R"({"about":"\n\nhttps://h/","name":"T","picture":"https://h/i.png?a=1\u0026b=2"})"},
      {"html-safe escapes", Feed{.Title = "<b>\"q\" \\ </b>", .Description = "tab\there\r\x01"},
       R"({"about":"tab\there\r\u0001\n\n","name":"\u003cb\u003e\"q\" \\ \u003c/b\u003e"})"},
      {"non-ASCII as itself, line separators and bad bytes escaped",
       Feed{.Title = "caf\xC3\xA9 \xE2\x80\xA8\xE2\x80\xA9 \xFF"},
       "{\"about\":\"\\n\\n\",\"name\":\"caf\xC3\xA9 \\u2028\\u2029 \\ufffd\"}"},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profileContent(c.feed), c.content);
    EXPECT_EQ(feedToSetMetadata(kPubkey, c.feed).content, c.content);
  }
}

// The feed has an item on purpose: its title must not reach the profile, whose content comes from
// the feed's own fields.
TEST(FeedToSetMetadata, FillsTheEventFields) {
  const nostr::Timestamp published = nostr::Timestamp::FromUnix(1700000000, 999999999);
  Feed feed{.Title = "T", .PublishedAt = published, .Items = {FeedItem{.Title = "ignored"}}};
  nostr::Event expected;
  expected.pubkey = std::string(kPubkey);
  expected.created_at = published;
  expected.kind = nostr::kKindSetMetadata;
  expected.content = R"({"about":"\n\n","name":"T"})";
  EXPECT_EQ(feedToSetMetadata(kPubkey, feed), expected);
}

// The same bracketing as for notes, here for a feed without a published date: two calls must give
// two different, increasing times.
TEST(FeedToSetMetadata, WithoutPublishedAtTakesTheTimeOfEachCall) {
  const Feed feed{.Title = "Atom feed"};
  const nostr::Timestamp before = nostr::Timestamp::Now();
  const nostr::Timestamp first = feedToSetMetadata(kPubkey, feed).created_at;
  const nostr::Timestamp second = feedToSetMetadata(kPubkey, feed).created_at;
  const nostr::Timestamp after = nostr::Timestamp::Now();
  EXPECT_LE(before, first);
  EXPECT_LT(first, second);
  EXPECT_LE(second, after);
}

}  // namespace
}  // namespace feeds
