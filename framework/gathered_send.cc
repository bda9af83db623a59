/*
 * Sends the buffers in groups of up to kMaxBuffers, one sendmsg each, and stops at the first short
 * or failed write. MSG_DONTWAIT keeps the call from blocking whatever the descriptor's mode, and
 * MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
 */
#include "framework/gathered_send.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <climits>

namespace quobin {
namespace {

constexpr std::size_t kMaxBuffers = IOV_MAX;

}  // namespace

std::size_t sendGathered(int descriptor, std::span<const boost::asio::const_buffer> buffers,
                         boost::system::error_code& error) {
  std::array<iovec, kMaxBuffers> vectors;
  std::size_t written = 0;
  std::size_t at = 0;
  while (at < buffers.size()) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (; count < kMaxBuffers && at + count < buffers.size(); ++count) {
      const boost::asio::const_buffer& buffer = buffers[at + count];
      // iovec has no const form; sendmsg only reads the bytes.
      vectors[count] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
      bytes += buffer.size();
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      // `at` has not moved, so the same group is built and sent again.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = boost::system::error_code(errno, boost::system::system_category());
      }
      // Bytes from earlier groups are still reported, even when `error` is set.
      return written;
    }
    written += static_cast<std::size_t>(sent);
    if (static_cast<std::size_t>(sent) < bytes) return written;  // the socket's buffer is full
    at += count;
  }
  return written;
}

}  // namespace quobin
