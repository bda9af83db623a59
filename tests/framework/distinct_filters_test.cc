/*
 * Checks distinctFilters against a plain quadratic reference, so no expected list is written out
 * by hand. Small hand-built cases cover element order, absent and empty lists, times, limits, tags
 * and repeated elements. A seeded random run then looks for disagreements in mixed combinations.
 * Both compare whole vectors, so the number and order of the survivors count.
 */
#include "framework/distinct_filters.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quobin {
namespace {

using nostr::Filter;
using nostr::Timestamp;

// The list as the comparison of every filter with every kept one gives it.
std::vector<Filter> pairwiseDistinct(const std::vector<Filter>& filters) {
  std::vector<Filter> kept;
  for (const Filter& filter : filters) {
    bool seen = false;
    // The kept filter has to be the first argument, since filtersEqual is not symmetric when
    // elements repeat: [a,a] then [a,b] keeps one filter, the opposite order keeps both.
    for (const Filter& have : kept) seen = seen || nostr::filtersEqual(have, filter);
    if (!seen) kept.push_back(filter);
  }
  return kept;
}

Filter authors(std::vector<std::string> keys) {
  Filter filter;
  filter.authors = std::move(keys);
  return filter;
}

TEST(DistinctFilters, KeepsFirstOccurrencesInOrderAsThePairwiseComparisonDoes) {
  Filter kinds01;
  kinds01.kinds = std::vector<int64_t>{0, 1};
  Filter kinds10;
  kinds10.kinds = std::vector<int64_t>{1, 0};
  Filter emptyKinds;
  emptyKinds.kinds = std::vector<int64_t>{};
  Filter since = authors({"a"});
  since.since = Timestamp::FromUnix(100);
  Filter sinceLater = authors({"a"});
  // Same 100 as in since and the same authors, so the pair differs only in the second argument.
  sinceLater.since = Timestamp::FromUnix(100, 5);
  Filter limited = authors({"a"});
  limited.limit = 3;
  Filter tagged;
  tagged.tagConditions["e"] = {"x", "y"};
  Filter taggedSwapped;
  taggedSwapped.tagConditions["e"] = {"y", "x"};
  Filter otherTag;
  otherTag.tagConditions["p"] = {"x", "y"};
  struct Case {
    const char* name;
    std::vector<Filter> filters;
  };
  const Case cases[] = {
      {"order of elements", {kinds01, kinds10, authors({"b", "a"}), authors({"a", "b"})}},
      {"absent and empty lists", {Filter{}, emptyKinds, authors({}), Filter{}}},
      {"times and limit", {since, sinceLater, authors({"a"}), limited, since}},
      {"tags", {tagged, taggedSwapped, otherTag, tagged}},
      // Repeats make the comparison one-sided: [a,a] equals a later [a,b], not the reverse.
      {"repeated elements",
       {authors({"a", "a"}), authors({"a", "b"}), authors({"a", "b"}), authors({"b", "a", "a"}),
        authors({"a", "b", "b"})}},
      {"repeated after plain", {authors({"a", "b"}), authors({"a", "a"}), authors({"b", "b"})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distinctFilters(c.filters), pairwiseDistinct(c.filters)) << c.name;
  }
}

TEST(DistinctFilters, AgreesWithThePairwiseComparisonOnManyMixedFilters) {
  // The fixed seed gives the same filters on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<Filter> filters;
  for (int i = 0; i < 3000; ++i) {
    Filter filter;
    if (pick(3) != 0) {
      std::vector<std::string> keys;
      // pick(4) in the initialiser runs once and gives 0 to 3 keys out of four letters, so empty
      // lists, repeats such as [a,a] and reordered duplicates all turn up.
      for (int k = pick(4); k > 0; --k)
        keys.push_back(std::string(1, static_cast<char>('a' + pick(4))));
      filter.authors = keys;
    }
    if (pick(2) == 0) filter.kinds = std::vector<int64_t>{pick(2), pick(3)};
    if (pick(4) == 0) filter.since = Timestamp::FromUnix(pick(3));
    if (pick(5) == 0)
      filter.tagConditions["e"] = {std::string(1, static_cast<char>('x' + pick(2)))};
    filters.push_back(std::move(filter));
  }
  EXPECT_EQ(distinctFilters(filters), pairwiseDistinct(filters));
}

}  // namespace
}  // namespace quobin
