#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "feeds/nip23_conversion.h"
#include "nostr/event.h"
#include "nostr/filter.h"
#include "tests/bridge/event_parts.h"

namespace bridge {
namespace {

using nostr::Filter;
using nostr::Timestamp;
using Kinds = std::vector<int64_t>;

constexpr char kUrl[] = "https://blog.example/feed.xml";

feeds::FeedItem item(const std::string& name, int64_t at, std::string content) {
  return feeds::FeedItem{.Title = "Post " + name,
                         .Description = "<p>about " + name + "</p>",
                         .Content = std::move(content),
                         .Link = "https://blog.example/" + name,
                         .PublishedAt = Timestamp::FromUnix(at),
                         .GUID = "urn:post:" + name};
}

// Items a (2000), b (3000, no content), c (1500), and a later copy of a (updated at 2500).
feeds::Feed blog() {
  feeds::FeedItem again = item("a", 2000, "<p>a, <em>revised</em></p>");
  again.UpdatedAt = Timestamp::FromUnix(2500);
  return feeds::Feed{.Title = "Blog",
                     .Link = "https://blog.example/",
                     .PublishedAt = Timestamp::FromUnix(1000),
                     .Items = {item("a", 2000, "<p>a, <em>first</em></p>"), item("b", 3000, " \n "),
                               item("c", 1500, "<h2>C</h2><ul><li>one</li></ul>"), again}};
}

std::string derivedPubkey(const std::string& url) {
  return *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, url));
}

std::string tagValue(const nostr::Event& event, std::string_view name) {
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name) return tag[1];
  }
  return {};
}

// "kind@seconds[:d]" per event, so a table says what comes back in which order.
std::vector<std::string> shape(const std::vector<nostr::Event>& events) {
  std::vector<std::string> out;
  for (const nostr::Event& e : events) {
    std::string d = tagValue(e, "d");
    out.push_back(std::to_string(e.kind) + "@" + std::to_string(e.created_at.Unix()) +
                  (d.empty() ? "" : ":" + d));
  }
  return out;
}

class ArticleQueries : public testing::Test {
 protected:
  explicit ArticleQueries(bool articles = true)
      : h({.events = &EventPolicy::Of(EventMode::kNip01, articles)}), key(derivedPubkey(kUrl)) {
    h.feeds.Add(kUrl, blog());
    EXPECT_TRUE(h.registry->Set(key, encodeEntity(Entity{"", kUrl})));
  }

  std::vector<nostr::Event> query(Filter filter) {
    auto events = h.queries().QueryEvents(filter);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<nostr::Event>{};
  }

  bridge_test::EventParts h;
  const std::string key;
};

TEST_F(ArticleQueries, KindsAndDTagsDecideWhatComesBackNewestFirst) {
  const std::vector<std::string> authors = {key};
  using Tags = nostr::TagConditions;
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> shape;
  };
  const Case cases[] = {
      {"everything, newest first",
       {.authors = authors},
       {"1@3000", "30023@2500:urn:post:a", "1@2000", "1@2000", "1@1500", "30023@1500:urn:post:c",
        "0@1000"}},
      {"articles only",
       {.kinds = Kinds{30023}, .authors = authors},
       {"30023@2500:urn:post:a", "30023@1500:urn:post:c"}},
      {"one article by d",
       {.kinds = Kinds{30023}, .authors = authors, .tagConditions = Tags{{"d", {"urn:post:c"}}}},
       {"30023@1500:urn:post:c"}},
      {"d of either",
       {.authors = authors, .tagConditions = Tags{{"d", {"urn:post:c", "urn:post:a", "x"}}}},
       {"30023@2500:urn:post:a", "30023@1500:urn:post:c"}},
      {"d of an item without content",
       {.authors = authors, .tagConditions = Tags{{"d", {"urn:post:b"}}}},
       {}},
      {"d with notes only",
       {.kinds = Kinds{1}, .authors = authors, .tagConditions = Tags{{"d", {"urn:post:a"}}}},
       {}},
      {"notes naming an article",
       {.kinds = Kinds{1},
        .authors = authors,
        .tagConditions = Tags{{"a", {feeds::nip23::articleAddress(key, blog().Items[2])}}}},
       {"1@1500"}},
      {"an unknown tag", {.authors = authors, .tagConditions = Tags{{"e", {"ab"}}}}, {}},
      {"since",
       {.kinds = Kinds{30023}, .authors = authors, .since = Timestamp::FromUnix(2000)},
       {"30023@2500:urn:post:a"}},
      {"until",
       {.kinds = Kinds{30023}, .authors = authors, .until = Timestamp::FromUnix(2499)},
       {"30023@1500:urn:post:c"}},
      {"another author",
       {.kinds = Kinds{30023}, .authors = std::vector<std::string>{std::string(64, 'a')}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(query(c.filter)), c.shape) << c.name;
}

TEST_F(ArticleQueries, ArticlesAreSignedAddressableEventsThatTheirNotesName) {
  const std::vector<nostr::Event> events = query({.authors = std::vector<std::string>{key}});
  std::size_t articles = 0;
  for (const nostr::Event& event : events) {
    EXPECT_EQ(event.id, nostr::eventId(event, h.policy.strings));
    auto valid = nostr::verifySignature(event, h.policy.strings);
    EXPECT_TRUE(valid && *valid);
    EXPECT_TRUE(nostr::filterMatches({.kinds = Kinds{event.kind}}, &event));
    if (event.kind != nostr::kKindLongFormArticle) continue;
    ++articles;
    EXPECT_EQ(event.pubkey, key);
    const std::string d = tagValue(event, "d");
    // The note of the same item names the article.
    const std::string address = "30023:" + key + ":" + d;
    const bool named = std::ranges::any_of(events, [&](const nostr::Event& note) {
      return note.kind == 1 && tagValue(note, "a") == address;
    });
    EXPECT_TRUE(named) << d;
  }
  EXPECT_EQ(articles, 2u);
  // The item without content has a note without an "a" tag.
  for (const nostr::Event& event : events) {
    if (event.kind == 1 && event.created_at.Unix() == 3000) {
      EXPECT_EQ(tagValue(event, "a"), "");
    }
  }
  // Of the two copies of item a, the later one is the article.
  const std::vector<nostr::Event> a =
      query({.authors = std::vector<std::string>{key}, .tagConditions = {{"d", {"urn:post:a"}}}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].content, "a, *revised*");
  EXPECT_EQ(tagValue(a[0], "title"), "Post a");
  EXPECT_EQ(tagValue(a[0], "summary"), "about a");
  EXPECT_EQ(tagValue(a[0], "published_at"), "2000");
}

TEST_F(ArticleQueries, SignaturesAreMadeOncePerDownload) {
  query({.authors = std::vector<std::string>{key}});
  const uint64_t signedBefore = h.signer.CurveSignatures();
  query({.kinds = Kinds{30023}, .authors = std::vector<std::string>{key}});
  query({.authors = std::vector<std::string>{key}, .tagConditions = {{"d", {"urn:post:c"}}}});
  EXPECT_EQ(h.signer.CurveSignatures(), signedBefore);
}

class WithoutArticles : public ArticleQueries {
 protected:
  WithoutArticles() : ArticleQueries(false) {}
};

// Without ARTICLES, nip01 answers as it always has: no articles, no "a" tags, and nothing for a
// filter with tag conditions.
TEST_F(WithoutArticles, Nip01IsAsBefore) {
  const std::vector<std::string> authors = {key};
  for (const nostr::Event& event : query({.authors = authors})) {
    EXPECT_NE(event.kind, nostr::kKindLongFormArticle);
    EXPECT_EQ(tagValue(event, "a"), "");
  }
  EXPECT_TRUE(query({.kinds = Kinds{30023}, .authors = authors}).empty());
  EXPECT_TRUE(query({.authors = authors, .tagConditions = {{"d", {"urn:post:a"}}}}).empty());
}

}  // namespace
}  // namespace bridge
