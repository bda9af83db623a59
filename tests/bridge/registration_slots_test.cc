// Import registrations at once: one address's waiters never keep a slot from another address.

#include "bridge/web/registration_slots.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using tavrin_test::eventually;

// Threads that each wait for a slot of their address and then record it, until released.
class Waiters {
 public:
  explicit Waiters(RegistrationSlots& slots) : slots_(slots) {}
  ~Waiters() {
    for (auto& thread : threads_) thread.join();
  }
  void Start(const std::string& address) {
    threads_.emplace_back([this, address] {
      slots_.Acquire(address);
      std::lock_guard lock(mutex_);
      order_.push_back(address);
    });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  RegistrationSlots& slots_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

TEST(RegistrationSlots, AnAddressAtItsBoundLeavesTheRestToOthers) {
  RegistrationSlots slots(4, 2);
  slots.Acquire("attacker");
  slots.Acquire("attacker");
  Waiters waiters(slots);
  for (int i = 0; i < 5; ++i) waiters.Start("attacker");
  ASSERT_TRUE(eventually([&] { return slots.Waiting() == 5; }, 10s));
  // The attacker's waiters stay waiting while the bystander gets a slot at once.
  slots.Acquire("bystander");
  slots.Release("bystander");
  EXPECT_TRUE(waiters.order().empty());
  for (int i = 0; i < 7; ++i) slots.Release("attacker");
  EXPECT_TRUE(eventually([&] { return waiters.order().size() == 5; }, 10s));
}

TEST(RegistrationSlots, FreedSlotsGoToTheWaitingAddressesInTurn) {
  RegistrationSlots slots(2, 2);
  slots.Acquire("a");
  slots.Acquire("a");
  Waiters waiters(slots);
  // Three waiters of "a" first, then one each of "b" and "c".
  for (int i = 0; i < 3; ++i) waiters.Start("a");
  ASSERT_TRUE(eventually([&] { return slots.Waiting() == 3; }, 10s));
  waiters.Start("b");
  ASSERT_TRUE(eventually([&] { return slots.Waiting() == 4; }, 10s));
  waiters.Start("c");
  ASSERT_TRUE(eventually([&] { return slots.Waiting() == 5; }, 10s));
  for (std::size_t freed = 1; freed <= 3; ++freed) {
    slots.Release("a");
    ASSERT_TRUE(eventually([&] { return waiters.order().size() == freed; }, 10s));
  }
  // "a" came first, yet its second and third waiters come after "b" and "c".
  EXPECT_EQ(waiters.order(), (std::vector<std::string>{"a", "b", "c"}));
  slots.Release("b");
  slots.Release("c");
  ASSERT_TRUE(eventually([&] { return waiters.order().size() == 5; }, 10s));
  EXPECT_EQ(slots.Waiting(), 0u);
}

}  // namespace
}  // namespace bridge
