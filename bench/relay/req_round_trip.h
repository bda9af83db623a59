#pragma once
// One REQ and its answer up to EOSE over a Beast WebSocket client stream: the step that the
// REQ load programs repeat. Header-only, for programs that already include Beast.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin_bench {

// Sends `req` and reads until the EOSE; returns the number of messages before it (the events).
template <typename WebSocketStream>
boost::asio::awaitable<uint64_t> reqUntilEose(WebSocketStream& ws,
                                              boost::beast::flat_buffer& buffer,
                                              const std::string& req) {
  co_await ws.async_write(boost::asio::buffer(req), boost::asio::use_awaitable);
  uint64_t events = 0;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, boost::asio::use_awaitable);
    std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (message.starts_with("[\"EOSE\"")) co_return events;
    ++events;
  }
}

}  // namespace tavrin_bench
