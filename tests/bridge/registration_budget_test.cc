// The registration budget per address, on a clock moved by hand.

#include "bridge/web/registration_budget.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

TEST(RegistrationBudget, ABurstOfTheBudgetThenOneEveryIntervalPerAddress) {
  tavrin_test::FakeClock clock;
  RegistrationBudget budget(60, clock);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(budget.Take("127.0.0.2")) << i;
  EXPECT_EQ(budget.Take("127.0.0.2"), 1s);
  EXPECT_EQ(budget.Take("127.0.0.2"), 1s);  // a refusal takes nothing
  EXPECT_FALSE(budget.Take("127.0.0.1"));   // another address has its whole budget

  clock.Advance(999ms);
  EXPECT_EQ(budget.Take("127.0.0.2"), 1s);  // rounded up: never "0"
  clock.Advance(1ms);
  EXPECT_FALSE(budget.Take("127.0.0.2"));
  EXPECT_EQ(budget.Take("127.0.0.2"), 1s);

  clock.Advance(10min);  // idle long enough: the whole budget again, not more
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(budget.Take("127.0.0.2")) << i;
  EXPECT_TRUE(budget.Take("127.0.0.2"));
}

TEST(RegistrationBudget, RetryAfterFollowsTheRateAndZeroIsNoBudget) {
  tavrin_test::FakeClock clock;
  RegistrationBudget slow(2, clock);  // one every 30 s
  EXPECT_FALSE(slow.Take("::1"));
  EXPECT_FALSE(slow.Take("::1"));
  EXPECT_EQ(slow.Take("::1"), 30s);
  clock.Advance(20s);
  EXPECT_EQ(slow.Take("::1"), 10s);

  RegistrationBudget none(0, clock);
  for (int i = 0; i < 10'000; ++i) ASSERT_FALSE(none.Take("::1"));
  EXPECT_EQ(overBudgetMessage(30s), "too many registrations from this address, try again in 30 s");
}

TEST(RegistrationBudget, ForgetsAddressesWhoseBudgetIsWholeAgain) {
  tavrin_test::FakeClock clock;
  RegistrationBudget budget(1, clock);
  // Many addresses once each; later, every one of them has its budget back.
  for (int i = 0; i < 20'000; ++i) ASSERT_FALSE(budget.Take("10.0." + std::to_string(i)));
  EXPECT_TRUE(budget.Take("10.0.7"));
  clock.Advance(61s);
  for (int i = 0; i < 20'000; ++i) ASSERT_FALSE(budget.Take("10.1." + std::to_string(i)));
  EXPECT_FALSE(budget.Take("10.0.7"));
  EXPECT_TRUE(budget.Take("10.0.7"));
}

}  // namespace
}  // namespace bridge
