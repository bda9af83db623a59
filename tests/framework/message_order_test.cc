// The id a REQ or CLOSE is ordered by, read from the message's start only, and the order kept
// behind a parked REQ: later messages of its id wait, then go one at a time, in order.

#include "framework/message_order.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quobin {
namespace {

TEST(OrderedIdOf, ReadsTheIdOfAReqOrCloseAndNothingElse) {
  struct Case {
    const char* message;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"(["REQ","sub",{"kinds":[1]}])", "sub"},
      {R"(["CLOSE","sub"])", "sub"},
      {" [ \"REQ\" ,\n\t\"sub\" , {}] ", "sub"},
      {R"(["REQ","a\"b\\c\u0041",{}])", "a\"b\\cA"},  // unescaped as the message task reads it
      {R"(["R\u0045Q","sub"])", "sub"},
      {R"(["REQ","sub")", "sub"},  // the rest is the message task's to refuse
      {R"(["EVENT",{"id":"x"}])", std::nullopt},
      {R"(["REQ",""])", std::nullopt},
      {R"(["REQ",7,{}])", std::nullopt},
      {R"(["REQ","unterminated)", std::nullopt},
      {R"(["REQ" "sub"])", std::nullopt},
      {R"({"REQ":"sub"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(orderedIdOf(c.message), c.id) << c.message;
}

TEST(MessageOrder, MessagesBehindAHeldIdGoOneAtATimeInOrder) {
  MessageOrder order;
  std::string free = "free";
  EXPECT_TRUE(order.Enter("a", free));  // nothing holds "a": runs at once
  EXPECT_EQ(free, "free");

  order.Hold("a");  // a REQ of "a" parks
  std::string first = "first";
  std::string second = "second";
  std::string other = "other";
  EXPECT_FALSE(order.Enter("a", first));
  EXPECT_FALSE(order.Enter("a", second));
  EXPECT_TRUE(order.Enter("b", other));

  EXPECT_EQ(order.Done("a"), "first");  // the parked REQ is over; "first" holds "a" now
  std::string third = "third";
  EXPECT_FALSE(order.Enter("a", third));
  EXPECT_EQ(order.Done("a"), "second");
  EXPECT_EQ(order.Done("a"), "third");
  EXPECT_EQ(order.Done("a"), std::nullopt);
  std::string after = "after";
  EXPECT_TRUE(order.Enter("a", after));
}

TEST(MessageOrder, TwoParkedReqsOfOneIdBothEndBeforeTheNextGoes) {
  MessageOrder order;
  order.Hold("a");
  order.Hold("a");
  std::string close = "close";
  EXPECT_FALSE(order.Enter("a", close));
  EXPECT_EQ(order.Done("a"), std::nullopt);
  EXPECT_EQ(order.Done("a"), "close");
  EXPECT_EQ(order.Done("a"), std::nullopt);
}

}  // namespace
}  // namespace quobin
