#pragma once
// A raw WebSocket client over POSIX sockets for fault tests: it can stop reading, send half a
// frame, shrink its receive buffer and drop the connection with a reset, which a well-behaved
// client library never does. Every wait has a deadline. One client belongs to one thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin_hostile {

using Clock = std::chrono::steady_clock;

// "127.0.0.1:40123" -> 40123; 0 when there is no port.
inline int portOf(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int port = 0;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

class RawClient {
 public:
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
  }
  ~RawClient() { Close(); }

  // Connects to 127.0.0.1:port, from `source` (another loopback address) when given. A receive
  // buffer of `receiveBuffer` bytes (0: the default) makes a peer that stops reading fill up
  // quickly.
  bool Connect(int port, int receiveBuffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (source != nullptr) {
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return false;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // The opening handshake; true on "101".
  bool Handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n")) {
      return false;
    }
    const auto deadline = Clock::now() + timeout;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    const auto end = buffer_.find("\r\n\r\n") + 4;
    const bool upgraded = buffer_.starts_with("HTTP/1.1 101");
    buffer_.erase(0, end);
    return upgraded;
  }

  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Sends copies of `unit` (whole frames) back to back until `until` or `cap` bytes; a copy cut
  // short resumes where it stopped, so the peer always reads a well-formed stream.
  std::size_t SendRepeatedUntil(std::string_view unit, Clock::time_point until,
                                std::size_t cap = SIZE_MAX) {
    std::size_t sent = 0;
    while (sent < cap && Clock::now() < until) {
      sent += SendFor(unit.substr(sent % unit.size()), std::chrono::milliseconds(100));
    }
    return sent;
  }

  // One masked client frame; `announced` overrides the payload length in the header, so a
  // caller can announce more than it sends.
  static std::string Frame(uint8_t opcode, std::string_view payload,
                           std::optional<uint64_t> announced = std::nullopt) {
    const uint64_t length = announced.value_or(payload.size());
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (length < 126) {
      frame.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xffff) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(length >> 8));
      frame.push_back(static_cast<char>(length & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((length >> shift) & 0xff));
      }
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
    return frame;
  }

  bool SendText(std::string_view payload) { return SendRaw(Frame(0x1, payload)); }

  // The next text message, answering pings on the way; nullopt on close, error or timeout.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto frame = NextFrame(deadline);
      if (!frame) return std::nullopt;
      if (frame->opcode == 0x1) return std::move(frame->payload);
      if (frame->opcode == 0x8) {
        peerClosed_ = true;
        return std::nullopt;
      }
      if (frame->opcode == 0x9) SendRaw(Frame(0xA, frame->payload));
    }
  }

  // Reads until the server ends the connection (close frame, EOF or reset): true when that
  // happens before `timeout`. Messages on the way are counted into `messages`, if given.
  bool WaitClosed(std::chrono::milliseconds timeout, int* messages = nullptr) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto frame = NextFrame(deadline);
      if (!frame) return !timedOut_;
      if (frame->opcode == 0x8) {
        peerClosed_ = true;
        return true;
      }
      if (frame->opcode == 0x1 && messages != nullptr) ++*messages;
    }
  }

  // Everything the server sends until it ends the connection or `timeout` passes.
  std::string ReadRaw(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return std::exchange(buffer_, std::string());
  }

  // Whether the last read ended because the peer closed (a close frame, EOF or a reset)
  // rather than by its deadline.
  bool peerClosed() const { return peerClosed_; }

  // Drops the connection with a TCP reset instead of an orderly close.
  void Reset() {
    if (fd_ < 0) return;
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Sends as much of `bytes` as the peer takes within `limit`; the number of bytes sent.
  std::size_t SendFor(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  struct Frame_ {
    uint8_t opcode = 0;
    std::string payload;
  };

  // Reads more bytes into the buffer; false on EOF, error or the deadline.
  bool Fill(Clock::time_point deadline) {
    timedOut_ = false;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut_ = true;
        return false;
      }
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) continue;
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        peerClosed_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  // One unmasked server frame (server frames are final and unfragmented in these tests).
  std::optional<Frame_> NextFrame(Clock::time_point deadline) {
    while (true) {
      if (buffer_.size() >= 2) {
        const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(buffer_[i]); };
        uint64_t length = byte(1) & 0x7f;
        std::size_t header = 2;
        if (length == 126 && buffer_.size() >= 4) {
          length = (uint64_t{byte(2)} << 8) | byte(3);
          header = 4;
        } else if (length == 127 && buffer_.size() >= 10) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
          header = 10;
        }
        const bool headerComplete = (byte(1) & 0x7f) < 126 || header > 2;
        if (headerComplete && buffer_.size() >= header + length) {
          Frame_ frame{static_cast<uint8_t>(byte(0) & 0x0f), buffer_.substr(header, length)};
          buffer_.erase(0, header + length);
          return frame;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  int fd_ = -1;
  std::string buffer_;
  bool timedOut_ = false;
  bool peerClosed_ = false;
};

}  // namespace tavrin_hostile
