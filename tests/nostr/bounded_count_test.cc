// Numbers that others wrote, read so that nothing downstream overflows: the extremes of int64_t
// and beyond, signs and stray characters.

#include "nostr/bounded_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace nostr {
namespace {

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();

TEST(BoundedCount, ReadsWholeNumbersAndSaturatesAtTheBound) {
  struct Case {
    std::string text;
    int64_t largest;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"0", 100, 0},
      {"42", 100, 42},
      {"007", 100, 7},
      {"100", 100, 100},
      {"101", 100, 100},
      {"2147483648", 100, 100},
      {"9223372036854775807", 100, 100},
      {"9223372036854775807", kMost, kMost},
      {"9223372036854775808", 100, 100},   // one past int64_t
      {"18446744073709551616", 100, 100},  // 2^64
      {std::string(400, '9'), 100, 100},
      {"5", 0, 0},
      {"-1", 100, std::nullopt},
      {"-0", 100, 0},
      {"-9223372036854775808", 100, std::nullopt},
      {"-9223372036854775809", 100, std::nullopt},  // below int64_t
      {"-" + std::string(400, '9'), 100, std::nullopt},
      {"", 100, std::nullopt},
      {"-", 100, std::nullopt},
      {"+5", 100, std::nullopt},
      {" 5", 100, std::nullopt},
      {"5 ", 100, std::nullopt},
      {"5s", 100, std::nullopt},
      {"1.5", 100, std::nullopt},
      {"1e9", 100, std::nullopt},
      {"0x10", 100, std::nullopt},
      {std::string("5\0", 2), 100, std::nullopt},
      {"soon", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readBoundedCount(c.text, c.largest), c.expected) << c.text << " / " << c.largest;
  }
}

TEST(BoundedCount, SecondsHeldAsANumberAreClampedToTheLongestWait) {
  using std::chrono::seconds;
  EXPECT_EQ(boundedSeconds(kLeast), seconds(0));
  EXPECT_EQ(boundedSeconds(-1), seconds(0));
  EXPECT_EQ(boundedSeconds(0), seconds(0));
  EXPECT_EQ(boundedSeconds(86'400), seconds(86'400));
  EXPECT_EQ(boundedSeconds(kMost), kLongestWait);
  EXPECT_EQ(boundedSeconds(kMost, seconds(60)), seconds(60));
  // The longest wait still fits a steady clock's nanoseconds many times over.
  EXPECT_LT(kLongestWait.count(),
            std::chrono::steady_clock::duration::max().count() / 1'000'000'000 / 20);
}

}  // namespace
}  // namespace nostr
