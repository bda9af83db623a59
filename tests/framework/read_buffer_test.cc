// The connection's read buffer: storage only while bytes wait or a read fills it, unparsed bytes
// kept in order across reads and releases.

#include "framework/read_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quobin {
namespace {

void put(ReadBuffer& buffer, std::string_view bytes) {
  std::span<char> space = buffer.Space();
  ASSERT_GE(space.size(), bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  buffer.Commit(bytes.size());
}

TEST(ReadBuffer, HoldsStorageOnlyWhileBytesWait) {
  ReadBuffer buffer(16);
  EXPECT_FALSE(buffer.Held());
  EXPECT_EQ(buffer.Data(), "");
  buffer.ReleaseIfEmpty();
  EXPECT_FALSE(buffer.Held());

  put(buffer, "abcdef");
  EXPECT_TRUE(buffer.Held());
  buffer.Consume(2);
  // Unparsed bytes stay through a release and through the next read.
  buffer.ReleaseIfEmpty();
  EXPECT_TRUE(buffer.Held());
  EXPECT_EQ(buffer.Data(), "cdef");
  // Fits only because the unparsed bytes move to the front first.
  put(buffer, "0123456789ab");
  EXPECT_EQ(buffer.Data(), "cdef0123456789ab");
  EXPECT_TRUE(buffer.Space().empty());

  buffer.Consume(16);
  buffer.ReleaseIfEmpty();
  EXPECT_FALSE(buffer.Held());
  EXPECT_EQ(buffer.Data(), "");
  // Storage comes back on the next read, empty.
  put(buffer, "xyz");
  EXPECT_EQ(buffer.Data(), "xyz");
}

}  // namespace
}  // namespace quobin
