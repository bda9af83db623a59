// One use per authorisation event: a replay within its window is refused, an expired id is
// forgotten, and the memory kept is bounded however many arrive.
#include "bridge/web/used_authorisations.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge {
namespace {

using Use = UsedAuthorisations::Use;

TEST(UsedAuthorisations, AnEventIsTakenOnceUntilItsWindowHasPassed) {
  UsedAuthorisations used;
  EXPECT_EQ(used.Take("a", 160, 100), Use::kFirst);
  EXPECT_EQ(used.Take("a", 160, 130), Use::kReplay);
  EXPECT_EQ(used.Take("a", 160, 160), Use::kReplay);  // its last accepted second
  EXPECT_EQ(used.Take("b", 160, 130), Use::kFirst);
  // Past its window the event is refused by its time anyway; its id no longer takes room.
  EXPECT_EQ(used.Take("a", 300, 161), Use::kFirst);
}

TEST(UsedAuthorisations, AFloodIsBoundedAndRoomComesBackAsTheyExpire) {
  UsedAuthorisations used;
  for (std::size_t i = 0; i < kMaxUsedAuthorisations; ++i) {
    ASSERT_EQ(used.Take("id" + std::to_string(i), 100 + static_cast<int64_t>(i % 2), 50),
              Use::kFirst);
  }
  EXPECT_EQ(used.Take("one more", 160, 50), Use::kFull);
  EXPECT_EQ(used.Take("id0", 100, 50), Use::kReplay);
  // Half of them expire after second 100: room for new ones, and still no replay of the rest.
  EXPECT_EQ(used.Take("one more", 160, 101), Use::kFirst);
  EXPECT_EQ(used.Take("id1", 101, 101), Use::kReplay);
}

}  // namespace
}  // namespace bridge
