// The per-address bounds: places counted per address, and turns handed on in order per key.

#include "framework/address_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quobin {
namespace {

TEST(AddressBound, EachAddressHasItsOwnPlacesAndZeroIsNoBound) {
  AddressBound bound(2);
  EXPECT_TRUE(bound.Take("127.0.0.2"));
  EXPECT_TRUE(bound.Take("127.0.0.2"));
  EXPECT_FALSE(bound.Take("127.0.0.2"));
  EXPECT_TRUE(bound.Take("127.0.0.1"));
  bound.Release("127.0.0.2");
  EXPECT_TRUE(bound.Take("127.0.0.2"));
  EXPECT_FALSE(bound.Take("127.0.0.2"));
  bound.Release("127.0.0.9");  // never taken: nothing changes
  EXPECT_FALSE(bound.Take("127.0.0.2"));

  AddressBound none(0);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(none.Take("127.0.0.2"));
}

TEST(AddressGate, WaitersOfAKeyGoInOrderAndOtherKeysNeverWait) {
  AddressGate gate;
  std::vector<std::string> ran;
  auto enter = [&](const std::string& key, const std::string& name) {
    gate.Enter(key, 2, [&ran, name] { ran.push_back(name); });
  };
  enter("a", "a1");
  enter("a", "a2");
  enter("a", "a3");
  enter("a", "a4");
  enter("b", "b1");
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "b1"}));
  gate.Leave("a");
  EXPECT_EQ(ran.back(), "a3");
  gate.Leave("b");
  gate.Leave("a");
  EXPECT_EQ(ran.back(), "a4");
  gate.Leave("a");
  gate.Leave("a");
  // All of "a" left: it starts again with two turns.
  enter("a", "a5");
  enter("a", "a6");
  enter("a", "a7");
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "b1", "a3", "a4", "a5", "a6"}));
}

}  // namespace
}  // namespace quobin
