#include "bridge/live/poll_interval.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace bridge {
namespace {

using std::chrono::seconds;

const LiveUpdatePolicy kPolicy{.pollMin = seconds(60), .pollMax = seconds(3600)};

TEST(PollInterval, StartsFromTheFeedsHintWithinTheLimits) {
  struct Case {
    std::optional<seconds> hint, freshFor;
    seconds expected;
  };
  // The larger of hint and freshness wins, then the limits apply: 120 and 900 give 900, while a
  // lone 5 rises to 60.
  const Case cases[] = {
      {std::nullopt, std::nullopt, seconds(60)},  {seconds(600), std::nullopt, seconds(600)},
      {seconds(5), std::nullopt, seconds(60)},    {seconds(86400), std::nullopt, seconds(3600)},
      {std::nullopt, seconds(900), seconds(900)}, {seconds(120), seconds(900), seconds(900)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstPollInterval(c.hint, c.freshFor, kPolicy), c.expected)
        << c.hint.value_or(seconds(-1)).count() << " " << c.freshFor.value_or(seconds(-1)).count();
  }
}

TEST(PollInterval, FollowsHowOftenItemsAppear) {
  struct Case {
    seconds previous;
    bool newItems;
    std::optional<seconds> freshFor;
    seconds expected;
  };
  // New items halve the interval and a quiet poll adds half: 600 becomes 300 or 900.
  const Case cases[] = {
      {seconds(600), true, std::nullopt, seconds(300)},
      {seconds(600), false, std::nullopt, seconds(900)},
      {seconds(100), true, std::nullopt, seconds(60)},      // never below the minimum
      {seconds(3000), false, std::nullopt, seconds(3600)},  // nor above the maximum
      {seconds(600), true, seconds(1800), seconds(1800)},   // the server's freshness is a floor
      {seconds(600), true, seconds(0), seconds(300)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextPollInterval(c.previous, c.newItems, c.freshFor, kPolicy), c.expected)
        << c.previous.count() << " " << c.newItems;
  }
  // Growth from one second still moves (a 1 s minimum used in trials).
  const LiveUpdatePolicy fast{.pollMin = seconds(1), .pollMax = seconds(10)};
  // Half as much again is 1.5 s, which whole seconds would cut back to 1 for ever.
  EXPECT_EQ(nextPollInterval(seconds(1), false, std::nullopt, fast), seconds(2));
}

TEST(PollInterval, FailuresBackOffAndRetryAfterIsHonoured) {
  struct Case {
    int failures;
    std::optional<seconds> retryAfter;
    seconds expected;
  };
  // The delay doubles from the minimum, so the seventh failure would give 3840 and is capped at
  // 3600. A count of 1000 must not overflow on the way. Retry-After can lengthen the delay but not
  // shorten it.
  const Case cases[] = {
      {1, std::nullopt, seconds(60)},      {2, std::nullopt, seconds(120)},
      {3, std::nullopt, seconds(240)},     {7, std::nullopt, seconds(3600)},
      {1000, std::nullopt, seconds(3600)}, {1, seconds(900), seconds(900)},
      {1, seconds(10), seconds(60)},       {3, seconds(90), seconds(240)},
      {1, seconds(999999), seconds(3600)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureDelay(c.failures, c.retryAfter, kPolicy), c.expected) << c.failures;
  }
}

// Whatever a stored record or a hostile server says, every interval stays within the limits
// and nothing on the way overflows.
TEST(PollInterval, ExtremeInputsStayWithinTheLimits) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  const std::optional<seconds> extremes[] = {
      std::nullopt, seconds(kLeast),           seconds(-1),        seconds(0),
      seconds(1),   seconds(int64_t{1} << 31), seconds(kMost / 2), seconds(kMost)};
  const int failures[] = {std::numeric_limits<int>::min(), -1, 0, 1, 21, 22,
                          std::numeric_limits<int>::max()};
  auto within = [](seconds value) { return value >= kPolicy.pollMin && value <= kPolicy.pollMax; };
  for (const std::optional<seconds>& a : extremes) {
    for (const std::optional<seconds>& b : extremes) {
      const std::string name = std::to_string(a.value_or(seconds(-7)).count()) + " " +
                               std::to_string(b.value_or(seconds(-7)).count());
      EXPECT_TRUE(within(firstPollInterval(a, b, kPolicy))) << name;
      if (a) {
        EXPECT_TRUE(within(nextPollInterval(*a, true, b, kPolicy))) << name;
        EXPECT_TRUE(within(nextPollInterval(*a, false, b, kPolicy))) << name;
      }
    }
    for (int count : failures) {
      EXPECT_TRUE(within(failureDelay(count, a, kPolicy))) << count;
    }
  }
  // A stored interval past any limit grows no further; it comes back within them.
  EXPECT_EQ(nextPollInterval(seconds(kMost), false, std::nullopt, kPolicy), kPolicy.pollMax);
  EXPECT_EQ(failureDelay(std::numeric_limits<int>::min(), std::nullopt, kPolicy), kPolicy.pollMin);
}

}  // namespace
}  // namespace bridge
