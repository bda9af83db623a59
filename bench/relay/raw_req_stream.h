#pragma once
// One REQ and its answer up to EOSE over a plain socket that has finished the WebSocket
// handshake: frames are read straight from the socket's bytes, many per read, with no per-message
// buffer or UTF-8 check. A load driver built this way spends less CPU per event than the relays
// it measures, so it is not the first to run out of cores. Header-only, for the load programs.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/websocket_frames.h"

namespace tavrin_bench {

// A client frame of `payload`: the server's header with the mask bit set, and a mask key of
// zero, so the payload goes as it is.
inline std::string clientFrame(uint8_t opcode, std::string_view payload) {
  std::array<char, 10> header;
  const std::size_t size = quobin::encodeFrameHeader(opcode, payload.size(), header);
  header[1] = static_cast<char>(header[1] | 0x80);
  std::string frame(header.data(), size);
  frame.append(4, '\0');
  frame.append(payload);
  return frame;
}

// The server's frames of one connection, parsed from the bytes read so far.
class RawReqStream {
 public:
  explicit RawReqStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    buffer_.resize(kReadBytes);
  }

  // Sends `req` and reads until the EOSE; returns the number of messages before it (the events).
  boost::asio::awaitable<uint64_t> ReqUntilEose(const std::string& req) {
    const std::string request = clientFrame(quobin::kOpText, req);
    co_await boost::asio::async_write(socket_, boost::asio::buffer(request),
                                      boost::asio::use_awaitable);
    uint64_t events = 0;
    for (;;) {
      while (auto frame = nextFrame()) {
        if (frame->opcode == quobin::kOpPing) {
          co_await pong(frame->payload);
          continue;
        }
        if (frame->opcode == quobin::kOpClose)
          throw std::runtime_error("the relay closed the connection");
        // A message counts once, at its first frame, which holds its start.
        if (frame->opcode == quobin::kOpContinuation) continue;
        if (frame->payload.starts_with("[\"EOSE\"")) co_return events;
        ++events;
      }
      co_await readMore();
    }
  }

  // A close frame (normal closure), then the socket is closed without waiting for the reply.
  boost::asio::awaitable<void> Close() {
    const std::string frame = clientFrame(quobin::kOpClose, "\x03\xe8");
    co_await boost::asio::async_write(socket_, boost::asio::buffer(frame),
                                      boost::asio::use_awaitable);
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr std::size_t kReadBytes = 256 * 1024;

  struct Frame {
    uint8_t opcode;
    std::string_view payload;  // valid until the next read
  };

  // The next whole frame of the bytes held; none when more must be read first.
  std::optional<Frame> nextFrame() {
    const std::size_t have = end_ - begin_;
    if (have < 2) return std::nullopt;
    const auto* at = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    std::size_t header = 2;
    uint64_t length = at[1] & 0x7f;
    if (length == 126) {
      header = 4;
      if (have < header) return std::nullopt;
      length = (uint64_t{at[2]} << 8) | at[3];
    } else if (length == 127) {
      header = 10;
      if (have < header) return std::nullopt;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | at[i];
    }
    if (at[1] & 0x80) throw std::runtime_error("the relay sent a masked frame");
    if (header + length > buffer_.size()) buffer_.resize(header + length);  // a large message
    if (have < header + length) return std::nullopt;
    Frame frame{static_cast<uint8_t>(at[0] & 0x0f),
                std::string_view(buffer_.data() + begin_ + header, length)};
    begin_ += header + length;
    return frame;
  }

  boost::asio::awaitable<void> readMore() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    end_ += co_await socket_.async_read_some(
        boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
        boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> pong(std::string_view payload) {
    const std::string frame = clientFrame(quobin::kOpPong, payload);
    co_await boost::asio::async_write(socket_, boost::asio::buffer(frame),
                                      boost::asio::use_awaitable);
  }

  boost::asio::ip::tcp::socket socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // the first byte not parsed
  std::size_t end_ = 0;    // one past the last byte read
};

}  // namespace tavrin_bench
