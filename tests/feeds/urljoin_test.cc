/*
 * Pins urljoin as a joiner of paths: parts are appended to the path of the base, the result is
 * cleaned and percent-encoded, and the query and fragment of the base stay at the end. The tables
 * go through expectJoins, which wants success; the last test covers bases that must be refused.
 */
#include "feeds/urljoin.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace feeds {
namespace {

struct JoinCase {
  std::string_view base;
  std::vector<std::string_view> parts;
  std::string_view joined;
};

void expectJoins(const JoinCase& c) {
  SCOPED_TRACE(std::string(c.base));
  nostr::Result<std::string> joined = urljoin(c.base, c.parts);
  // ASSERT leaves this helper before the failed result is dereferenced, but the caller's loop goes
  // on with the next row.
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(*joined, c.joined);
}

TEST(Urljoin, JoinsPathsRatherThanResolvingReferences) {
  // A leading slash in a part does not restart at the host. A question mark in a part is path text
  // and becomes %3F, while the base's own query moves behind the joined path: page?x=1 with rss
  // gives page/rss?x=1.
  const JoinCase cases[] = {
      {"https://host/blog/post", {"/feed.xml"}, "https://host/blog/post/feed.xml"},
      {"https://host/blog/", {"feed.xml"}, "https://host/blog/feed.xml"},
      {"https://host/a/b", {"../feed"}, "https://host/a/feed"},
      {"https://host", {"feed.xml"}, "https://host/feed.xml"},
      {"https://host/page?x=1", {"rss"}, "https://host/page/rss?x=1"},
      {"https://host/blog", {"?feed=rss2"}, "https://host/blog/%3Ffeed=rss2"},
      {"https://host/blog", {"//cdn.host/f.xml"}, "https://host/blog/cdn.host/f.xml"},
  };
  for (const JoinCase& c : cases) expectJoins(c);
}

TEST(Urljoin, CleansTheJoinedPathLexically) {
  // For /a/b with ../../../x the first two steps remove b and a, and the third has nothing left
  // above the root, so /x remains. A relative base has no root to stop at: blog with ../../feed
  // keeps one leading step.
  const JoinCase cases[] = {
      {"https://host/a/b", {"../../../x"}, "https://host/x"},
      {"https://host", {"../x"}, "https://host/x"},
      {"https://host/a", {"./b/./c//d/"}, "https://host/a/b/c/d"},
      {"https://host/a/", {""}, "https://host/a"},
      {"https://host/a", {"b", "", "c/"}, "https://host/a/b/c"},
      {"https://host/a//b", {"c"}, "https://host/a/b/c"},
      {"blog", {"feed"}, "blog/feed"},
      {"blog", {"../../feed"}, "../feed"},
  };
  for (const JoinCase& c : cases) expectJoins(c);
}

TEST(Urljoin, EncodesThePathAndKeepsTheRestOfTheBase) {
  // An escape already in the base is not encoded again, so %20 does not become %2520. A percent
  // sign at the end of a part is literal: 100% gives 100%25.
  const JoinCase cases[] = {
      {"https://host/a", {"b c"}, "https://host/a/b%20c"},
      {"https://host/a%20b", {"c"}, "https://host/a%20b/c"},
      {"https://host/a", {"100%"}, "https://host/a/100%25"},
      {"https://host/a", {"caf\xC3\xA9"}, "https://host/a/caf%C3%A9"},
      {"https://host/a", {"x#y"}, "https://host/a/x%23y"},
      {"https://user:pw@host:8080/a", {"b"}, "https://user:pw@host:8080/a/b"},
      {"https://host/a?q=1&r=%20#frag", {"b"}, "https://host/a/b?q=1&r=%20#frag"},
      {"https://host/a#frag", {"b"}, "https://host/a/b#frag"},
      {"https://host/caf\xC3\xA9", {"feed"}, "https://host/caf%C3%A9/feed"},
      {"https://host/a b|c?q=x y", {"d"}, "https://host/a%20b%7Cc/d?q=x%20y"},
  };
  for (const JoinCase& c : cases) expectJoins(c);
}

TEST(Urljoin, WithoutPartsWritesTheBaseOutAgain) {
  // Without parts the path is not cleaned: /a/b/ keeps its trailing slash, whereas one empty part
  // removes it in the cleaning table.
  const JoinCase cases[] = {
      {"https://host", {}, "https://host"},
      {"https://host/a/b/?x=1#f", {}, "https://host/a/b/?x=1#f"},
  };
  for (const JoinCase& c : cases) expectJoins(c);
}

TEST(Urljoin, FailsWhenTheBaseDoesNotParse) {
  const std::string_view bases[] = {"http://[::1/feed", "https://host/%zz", "ht tp://host/",
                                    "https://host/a\x01b", "https://ho\nst/"};
  const std::string_view part[] = {"feed"};
  for (std::string_view base : bases) {
    nostr::Result<std::string> joined = urljoin(base, part);
    EXPECT_FALSE(joined.has_value()) << base << " gave " << joined.value_or("");
    if (!joined) {
      EXPECT_FALSE(joined.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace feeds
