#include "feeds/nip23_conversion.h"

#include <gtest/gtest.h>

#include <string>

#include "feeds/nip01_conversion.h"

namespace feeds::nip23 {
namespace {

using nostr::Timestamp;

constexpr char kPubkey[] = "4f5e6d7c8b9a0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899a";
const Timestamp kUndated = Timestamp::FromUnix(1'700'000'000);

FeedItem post() {
  return FeedItem{.Title = "Using <b>Wild</b> Ingredients",
                  .Description = "<p>Food is all around us &amp; more.</p>",
                  .Content = "<h2>Wild</h2><p>See <a href=\"/guide\">the guide</a>.</p>",
                  .Link = "https://blog.example/wild",
                  .PublishedAt = Timestamp::FromUnix(1'600'000'000),
                  .GUID = "https://blog.example/?p=42"};
}

// Parts as the note text gives them: URLs resolved, an image, hashtags.
const ArticleParts kGiven{
    .url = [](std::string_view, const FeedItem&, std::string_view reference) -> std::string {
      return reference.starts_with("/") ? "https://blog.example" + std::string(reference)
                                        : std::string(reference);
    },
    .image = [](std::string_view, const FeedItem&) -> std::optional<std::string> {
      return "https://blog.example/wild.jpg";
    },
    .hashtags = [](const FeedItem&) -> std::vector<std::string> {
      return {"food", "foraging"};
    },
    .published = articleParts().published,
    .updated = articleParts().updated,
};

TEST(ItemToArticle, CarriesTheItemAsALongFormArticle) {
  const std::optional<nostr::Event> article =
      itemToArticle(kPubkey, "https://blog.example/feed", post(), kUndated, kGiven);
  ASSERT_TRUE(article);
  EXPECT_EQ(article->kind, 30023);
  EXPECT_EQ(article->pubkey, kPubkey);
  EXPECT_EQ(article->created_at, Timestamp::FromUnix(1'600'000'000));
  EXPECT_EQ(article->content, "## Wild\n\nSee [the guide](https://blog.example/guide).");
  const nostr::Tags expected = {{"d", "https://blog.example/?p=42"},
                                {"title", "Using Wild Ingredients"},
                                {"summary", "Food is all around us & more."},
                                {"image", "https://blog.example/wild.jpg"},
                                {"published_at", "1600000000"},
                                {"t", "food"},
                                {"t", "foraging"}};
  EXPECT_EQ(article->tags, expected);
  EXPECT_TRUE(article->id.empty());
  EXPECT_TRUE(article->sig.empty());
}

TEST(ItemToArticle, DatesIdentityAndWhatIsLeftOut) {
  FeedItem item = post();
  item.UpdatedAt = Timestamp::FromUnix(1'650'000'000);
  item.Title.clear();
  item.Description.clear();
  auto article = itemToArticle(kPubkey, "", item, kUndated);
  ASSERT_TRUE(article);
  // Updated: the newest version replaces the others; published_at stays the first date.
  EXPECT_EQ(article->created_at, Timestamp::FromUnix(1'650'000'000));
  const nostr::Tags expected = {{"d", "https://blog.example/?p=42"},
                                {"published_at", "1600000000"}};
  EXPECT_EQ(article->tags, expected);
  // Without a date, the undated time; without a GUID, the link is the identity.
  item.PublishedAt.reset();
  item.UpdatedAt.reset();
  item.GUID.clear();
  article = itemToArticle(kPubkey, "", item, kUndated);
  ASSERT_TRUE(article);
  EXPECT_EQ(article->created_at, kUndated);
  EXPECT_EQ(article->tags[0], (nostr::Tag{"d", "https://blog.example/wild"}));
  EXPECT_EQ(article->tags[1], (nostr::Tag{"published_at", "1700000000"}));
  // An update dated before the publication does not move the article back.
  item = post();
  item.UpdatedAt = Timestamp::FromUnix(1);
  EXPECT_EQ(itemToArticle(kPubkey, "", item, kUndated)->created_at, *item.PublishedAt);
}

TEST(ItemToArticle, OnlyItemsWithContentHaveOne) {
  FeedItem item = post();
  for (const char* empty : {"", " \n\t "}) {
    item.Content = empty;
    EXPECT_FALSE(hasArticle(item));
    EXPECT_FALSE(itemToArticle(kPubkey, "", item, kUndated));
    nostr::Event note = nip01::itemToTextNote(kPubkey, "", item, kUndated);
    const std::size_t tags = note.tags.size();
    nameArticle(note, kPubkey, item);
    EXPECT_EQ(note.tags.size(), tags);
  }
  item.Content = "<script>x</script>";  // content that writes no Markdown is still an article
  EXPECT_TRUE(itemToArticle(kPubkey, "", item, kUndated));
}

TEST(ItemToArticle, TheNoteNamesTheArticleByItsAddress) {
  FeedItem item = post();
  item.GUID = "tag:a\xFF";  // the address is valid UTF-8, like the "d" tag
  nostr::Event note = nip01::itemToTextNote(kPubkey, "", item, kUndated);
  nameArticle(note, kPubkey, item);
  const std::string address = std::string("30023:") + kPubkey + ":tag:a\xEF\xBF\xBD";
  EXPECT_EQ(note.tags.back(), (nostr::Tag{"a", address}));
  EXPECT_EQ(articleAddress(kPubkey, item), address);
  EXPECT_EQ(itemToArticle(kPubkey, "", item, kUndated)->tags[0][1], "tag:a\xEF\xBF\xBD");
  // Without GUID and link, the digest of title and description, as the first-seen store uses.
  item.GUID.clear();
  item.Link.clear();
  EXPECT_EQ(articleIdentifier(item), nip01::itemIdentity(item));
  EXPECT_EQ(articleIdentifier(item).size(), 64u);
}

TEST(ItemToArticle, LongSummariesAreCut) {
  FeedItem item = post();
  item.Description = std::string(3000, 'x');
  const std::string summary = itemToArticle(kPubkey, "", item, kUndated)->tags[2][1];
  EXPECT_LE(summary.size(), kSummaryMaxBytes);
  EXPECT_TRUE(summary.ends_with("\xE2\x80\xA6"));
}

}  // namespace
}  // namespace feeds::nip23
