#pragma once
// A gathered, non-blocking write of many buffers to a socket in as few system calls as the
// kernel allows: one sendmsg carries up to IOV_MAX buffers, where Asio's write_some stops at 64
// (a REQ's answer is two buffers per event). Safe from any thread for a descriptor that stays
// open during the call.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace quobin {

// Writes the bytes of `buffers`, in order, until all are written or the socket would block;
// returns how many were written. A would-block is not an error; any other failure sets `error`.
std::size_t sendGathered(int descriptor, std::span<const boost::asio::const_buffer> buffers,
                         boost::system::error_code& error);

}  // namespace quobin
