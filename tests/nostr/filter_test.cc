/*
 * Checks filters from JSON text to their use: decodeFilter builds the Filter, filterMatches
 * applies it to an event, and filtersEqual compares two of them. The matching and comparison tests
 * write their filters as JSON and pass them through decode, so they depend on decoding as well.
 * The difference between an absent list and an empty one runs through all three parts.
 */
#include "nostr/filter.h"

#include <gtest/gtest.h>

#include <string>

namespace nostr {
namespace {

// Bad text is recorded as a failure, and an empty filter comes back so that the calling test can
// go on.
Filter decode(std::string_view json) {
  auto filter = decodeFilter(json);
  EXPECT_TRUE(filter.has_value()) << json << ": " << filter.error().message();
  return filter.value_or(Filter{});
}

TEST(DecodeFilter, ReadsEveryMember) {
  Filter f = decode(R"({"ids":["ab","cd"],"authors":[],"kinds":[1,-2],"#e":["x"],"#":["y"],
      "since":0,"until":-5,"limit":-1,"other":{"a":null},"\u0023p":["z"]})");
  EXPECT_EQ(f.ids, (std::vector<std::string>{"ab", "cd"}));
  // Present but empty must stay distinct from absent, because an empty list matches no event while
  // an absent one sets no condition.
  ASSERT_TRUE(f.authors.has_value());
  EXPECT_TRUE(f.authors->empty());
  EXPECT_EQ(f.kinds, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(f.tagConditions, (TagConditions{{"e", {"x"}}, {"", {"y"}}, {"p", {"z"}}}));
  EXPECT_EQ(f.since, Timestamp::FromUnix(0));
  EXPECT_EQ(f.until, Timestamp::FromUnix(-5));
  EXPECT_EQ(f.limit, -1);
}

TEST(DecodeFilter, AbsentMembersStayAbsent) {
  Filter f = decode("{}");
  EXPECT_FALSE(f.ids.has_value());
  EXPECT_FALSE(f.kinds.has_value());
  EXPECT_FALSE(f.authors.has_value());
  EXPECT_FALSE(f.since.has_value());
  EXPECT_FALSE(f.until.has_value());
  EXPECT_TRUE(f.tagConditions.empty());
  // The limit is a plain number, so a missing one cannot be told from "limit":0.
  EXPECT_EQ(f.limit, 0);
}

TEST(DecodeFilter, LaterDuplicateWins) {
  Filter f = decode(R"({"limit":1,"limit":2,"#e":["a"],"#e":["b"]})");
  EXPECT_EQ(f.limit, 2);
  // A repeated tag condition replaces the earlier list; the two are not merged.
  EXPECT_EQ(f.tagConditions.at("e"), std::vector<std::string>{"b"});
}

TEST(DecodeFilter, ReportsTheLastBadMember) {
  struct Case {
    const char* name;
    std::string_view json;
    std::string want;
  } cases[] = {
      {"ids null", R"({"ids":null})",
       "invalid 'ids' field: value doesn't contain array; it contains null"},
      {"authors element number", R"({"authors":[1]})",
       "invalid 'authors' field: value doesn't contain string; it contains number"},
      {"limit string", R"({"limit":"5"})",
       "invalid 'limit' field: value doesn't contain number; it contains string"},
      {"kinds fraction", R"({"kinds":[1.5]})",
       R"(invalid 'kinds' field: unparsed tail left after parsing int64 form "1.5": ".5")"},
      {"kinds not array", R"({"kinds":1})",
       "invalid 'kinds' field: value doesn't contain array; it contains number"},
      {"since null", R"({"since":null})",
       "invalid 'since' field: value doesn't contain number; it contains null"},
      {"until object", R"({"until":{}})",
       "invalid 'until' field: value doesn't contain number; it contains object"},
      {"tag member string", R"({"#e":"x"})",
       "invalid '#e' field: value doesn't contain array; it contains string"},
      {"tag element false", R"({"#t":[false]})",
       "invalid '#t' field: value doesn't contain string; it contains false"},
      {"later of two", R"({"ids":null,"limit":true})",
       "invalid 'limit' field: value doesn't contain number; it contains true"},
      {"array", "[]", "filter is not an object"},
      {"null", "null", "filter is not an object"},
  };
  for (const auto& c : cases) {
    auto got = decodeFilter(c.json);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  for (std::string_view bad : {"", "{", R"({"a":[}])", "{} 1"}) {
    auto got = decodeFilter(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().message().starts_with("failed to parse filter: ")) << bad;
  }
  // The object adds a level to the 300 arrays, which makes 301 and exceeds the nesting limit.
  std::string deep = R"({"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_TRUE(decodeFilter(deep).error().message().starts_with("failed to parse filter: "));
}

Event sampleEvent() {
  Event event;
  event.id = "abcdef0123";
  event.pubkey = "79be667ef9dcbbac";
  event.kind = 1;
  // The half second makes the two bounds differ at 100: since 100 admits 100.5, until 100 does
  // not.
  event.created_at = Timestamp::FromUnix(100, 500'000'000);
  // One tag for each edge: extra elements after the value, no value at all, a name differing only
  // in case, and an empty name.
  event.tags = {{"e", "target", "wss://relay"}, {"p"}, {"E", "upper"}, {"", "blank"}};
  return event;
}

// The conditions must all hold, while within a list one entry is enough. Entries of ids and
// authors are prefixes, so "" fits any id; tag values must be equal in full, so "targ" does not
// find "target".
TEST(FilterMatches, AppliesEveryCondition) {
  const Event event = sampleEvent();
  struct Case {
    const char* name;
    std::string_view json;
    bool want;
  } cases[] = {
      {"empty filter", "{}", true},
      {"ids empty list", R"({"ids":[]})", false},
      {"ids empty string prefix", R"({"ids":[""]})", true},
      {"ids prefix", R"({"ids":["zz","abc"]})", true},
      {"ids prefix is case-sensitive", R"({"ids":["ABC"]})", false},
      {"ids longer than id", R"({"ids":["abcdef01234"]})", false},
      {"kinds match", R"({"kinds":[0,1]})", true},
      {"kinds empty", R"({"kinds":[]})", false},
      {"kinds other", R"({"kinds":[2]})", false},
      {"authors prefix", R"({"authors":["79be66"]})", true},
      {"authors uppercase", R"({"authors":["79BE66"]})", false},
      {"tag with extra elements", R"({"#e":["target"]})", true},
      {"tag value must be exact", R"({"#e":["targ"]})", false},
      {"tag empty list", R"({"#e":[]})", false},
      {"one-element tag ignored", R"({"#p":["p"]})", false},
      {"tag name case-sensitive", R"({"#e":["upper"]})", false},
      {"empty tag name", R"({"#":["blank"]})", true},
      {"all tag entries must match", R"({"#e":["target"],"#E":["nope"]})", false},
      {"since below", R"({"since":100})", true},
      {"since above", R"({"since":101})", false},
      {"until at the second before the fraction", R"({"until":100})", false},
      {"until above", R"({"until":101})", true},
      {"since 0 excludes nothing here", R"({"since":0})", true},
      {"limit plays no part", R"({"limit":-5})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterMatches(decode(c.json), &event), c.want) << c.name;
  }
}

TEST(FilterMatches, EdgesOfTimeAndMissingEvent) {
  Event exact = sampleEvent();
  exact.created_at = Timestamp::FromUnix(100);
  // Both bounds are inclusive, so an event at exactly 100 passes since 100 and until 100 together.
  EXPECT_TRUE(filterMatches(decode(R"({"since":100,"until":100})"), &exact));

  Event unset = sampleEvent();
  // An unset time counts as long before 1970, not as unknown: since 0 excludes the event and until
  // 0 admits it.
  unset.created_at = Timestamp{};
  EXPECT_FALSE(filterMatches(decode(R"({"since":0})"), &unset));
  EXPECT_TRUE(filterMatches(decode(R"({"until":0})"), &unset));

  Event untagged = sampleEvent();
  untagged.tags.clear();
  EXPECT_FALSE(filterMatches(decode(R"({"#e":["target"]})"), &untagged));

  EXPECT_FALSE(filterMatches(decode("{}"), nullptr));
}

// Lists are equal when they have the same length and the same distinct values: [1,1,0] equals
// [1,0,0], but [1,0] does not equal [1,0,0]. Empty ids count as no ids, yet an empty tag entry
// differs from a missing one.
TEST(FiltersEqual, ComparesSelectionNotLimitOrOrder) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool want;
  } cases[] = {
      {"kinds in other order", R"({"kinds":[1,0]})", R"({"kinds":[0,1]})", true},
      {"repetitions not counted", R"({"kinds":[1,1,0]})", R"({"kinds":[1,0,0]})", true},
      {"different lengths", R"({"kinds":[1,0]})", R"({"kinds":[1,0,0]})", false},
      {"empty ids like no ids", R"({"ids":[]})", "{}", true},
      {"different ids", R"({"ids":["a"]})", R"({"ids":["b"]})", false},
      {"authors compared", R"({"authors":["a"]})", "{}", false},
      {"limits differ", R"({"limit":10})", R"({"limit":20})", true},
      {"since equal", R"({"since":5})", R"({"since":5})", true},
      {"since against none", R"({"since":5})", "{}", false},
      {"until differs", R"({"until":5})", R"({"until":6})", false},
      {"tag names differ", R"({"#e":["x"]})", R"({"#p":["x"]})", false},
      {"tag values in other order", R"({"#e":["x","y"]})", R"({"#e":["y","x"]})", true},
      {"tag entry count differs", R"({"#e":["x"]})", R"({"#e":["x"],"#p":[]})", false},
      {"empty tag entry vs none", R"({"#e":[]})", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filtersEqual(decode(c.a), decode(c.b)), c.want) << c.name;
    // Run both ways round because a containment test made in one direction only could give a
    // different answer when the filters are swapped.
    EXPECT_EQ(filtersEqual(decode(c.b), decode(c.a)), c.want) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace nostr
