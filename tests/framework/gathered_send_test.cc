// The gathered write over a real socket pair: every byte in order across more buffers than one
// system call takes, a full socket buffer that stops the write without an error, and a peer
// that is gone.

#include "framework/gathered_send.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quobin {
namespace {

class GatheredSend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    for (int end : ends_) {
      if (end >= 0) ::close(end);
    }
  }
  std::string readAll(std::size_t bytes) {
    std::string out;
    char chunk[65536];
    while (out.size() < bytes) {
      ssize_t n = ::read(ends_[1], chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
  int ends_[2] = {-1, -1};
};

TEST_F(GatheredSend, WritesEveryBufferInOrderPastOneCallsLimit) {
  // 3000 small buffers: more than one sendmsg carries.
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(std::to_string(i) + ",");
  std::vector<boost::asio::const_buffer> buffers;
  std::string expected;
  for (const std::string& text : texts) {
    buffers.emplace_back(text.data(), text.size());
    expected += text;
  }
  boost::system::error_code error;
  EXPECT_EQ(sendGathered(ends_[0], buffers, error), expected.size());
  EXPECT_FALSE(error);
  EXPECT_EQ(readAll(expected.size()), expected);
}

TEST_F(GatheredSend, AFullSocketBufferStopsTheWriteWithoutAnError) {
  const std::string big(1 << 20, 'x');
  std::vector<boost::asio::const_buffer> buffers(16, boost::asio::buffer(big));
  boost::system::error_code error;
  std::size_t written = sendGathered(ends_[0], buffers, error);
  EXPECT_FALSE(error);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 16u * big.size());
  // Nothing more fits until the peer reads.
  EXPECT_EQ(sendGathered(ends_[0], buffers, error), 0u);
  EXPECT_FALSE(error);
}

TEST_F(GatheredSend, APeerThatIsGoneIsAnError) {
  ::close(ends_[1]);
  ends_[1] = -1;
  const std::string text = "hello";
  std::vector<boost::asio::const_buffer> buffers{boost::asio::buffer(text)};
  boost::system::error_code error;
  EXPECT_EQ(sendGathered(ends_[0], buffers, error), 0u);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace quobin
