#include "feeds/nip01_conversion.h"

#include <gtest/gtest.h>

#include <string>

#include "nostr/utf8.h"

namespace feeds::nip01 {
namespace {

constexpr char kFeedURL[] = "https://blog.example/feed.xml";
const nostr::Timestamp kSeen = nostr::Timestamp::FromUnix(1700000000);

TEST(Nip01Note, PlainTextFirstLineDescriptionAndLink) {
  struct Case {
    const char* name;
    FeedItem item;
    std::string content;
  };
  const std::string longText(300, 'x');
  // "é" (2 bytes) is the 249th character, after 248 ASCII ones.
  const std::string straddling = std::string(248, 'a') + "\xC3\xA9" + std::string(10, 'b');
  const Case cases[] = {
      {"title and description",
       {.Title = "Hello", .Description = "<p>World</p>", .Link = "L"},
       "Hello\n\nWorld\n\nL"},
      {"references decoded once, tags stripped, space folded",
       {.Title = "<b>Fish</b> &amp; chips",
        .Description = "<p>It&#39;s  20&deg;\n\t out &amp;amp; &lt;b&gt;</p>",
        .Link = "L"},
       "Fish & chips\n\nIt's 20\xC2\xB0 out &amp; <b>\n\nL"},
      {"content when the description is empty",
       {.Title = "T", .Content = "<div>Full  text</div>", .Link = "L"},
       "T\n\nFull text\n\nL"},
      {"no title, no link", {.Description = "Only text"}, "Only text"},
      {"invalid UTF-8 becomes U+FFFD", {.Title = "bad \xFF byte"}, "bad \xEF\xBF\xBD byte"},
      {"cut on a character boundary, counting characters",
       {.Description = straddling, .Link = "L"},
       std::string(248, 'a') + "\xC3\xA9\xE2\x80\xA6\n\nL"},
      {"longer than 250 characters", {.Description = longText}, std::string(249, 'x') + "\xE2\x80\xA6"},
      {"exactly 250 characters stay", {.Description = std::string(250, 'y')}, std::string(250, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = noteContent(c.item);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(nostr::toValidUtf8(content), content);
  }
}

TEST(Nip01Note, ProxyTagAndTimes) {
  struct Case {
    const char* name;
    FeedItem item;
    std::string proxy;
    nostr::Timestamp createdAt;
  };
  const nostr::Timestamp published = nostr::Timestamp::FromUnix(1000);
  const nostr::Timestamp updated = nostr::Timestamp::FromUnix(2000);
  const Case cases[] = {
      {"guid, percent-encoded",
       {.Link = "https://blog.example/1", .PublishedAt = published, .GUID = "tag:blog,2024:1 a/b"},
       std::string(kFeedURL) + "#tag%3Ablog%2C2024%3A1%20a%2Fb",
       published},
      {"link without guid",
       {.Link = "https://blog.example/1", .UpdatedAt = updated},
       std::string(kFeedURL) + "#https%3A%2F%2Fblog.example%2F1",
       updated},
      {"neither: the feed URL, the first-seen time", {.Title = "t"}, kFeedURL, kSeen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nostr::Event note = itemToTextNote("pk", kFeedURL, c.item, kSeen);
    EXPECT_EQ(note.kind, nostr::kKindTextNote);
    EXPECT_EQ(note.tags, (nostr::Tags{{"proxy", c.proxy, "rss"}}));
    EXPECT_EQ(note.created_at, c.createdAt);
  }
}

TEST(Nip01Note, ItemsAreKnownByGuidElseLinkElseTheirText) {
  EXPECT_EQ(itemIdentity({.Link = "L", .GUID = "G"}), "G");
  EXPECT_EQ(itemIdentity({.Link = "L"}), "L");
  const std::string byText = itemIdentity({.Title = "ab", .Description = "c"});
  EXPECT_EQ(byText.size(), 64u);
  EXPECT_NE(byText, itemIdentity({.Title = "a", .Description = "bc"}));
  EXPECT_EQ(byText, itemIdentity({.Title = "ab", .Description = "c"}));
}

TEST(Nip01Profile, PlainNameAboutAndWebsite) {
  struct Case {
    const char* name;
    Feed feed;
    std::string content;
  };
  const Case cases[] = {
      {"all members",
       {.Title = "A &amp; <i>B</i>",
        .Description = "<p>News &amp; views</p>",
        .Link = "https://blog.example/",
        .Image = FeedImage{"https://blog.example/logo.png"}},
       R"({"about":"News & views","name":"A & B",)"
       R"("picture":"https://blog.example/logo.png","website":"https://blog.example/","bot":true})"},
      {"no link, no image",
       {.Title = "T\xFF"},
       "{\"about\":\"\",\"name\":\"T\xEF\xBF\xBD\",\"bot\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nostr::Event profile = feedToSetMetadata("pk", c.feed, kSeen);
    EXPECT_EQ(profile.content, c.content);
    EXPECT_EQ(profile.created_at, kSeen);
    EXPECT_TRUE(profile.tags.empty());
  }
}

}  // namespace
}  // namespace feeds::nip01
