#pragma once
// Clients for integration tests against a server on 127.0.0.1: a WebSocket client (Beast), a
// raw TCP connection, a raw WebSocket that writes and reads frames by hand (for peers that
// misbehave on purpose: no pongs, bad frames, closes without a code), and one-shot HTTP
// requests. Every wait is bounded by a timeout. Each object belongs to one test thread; the
// objects run their own private I/O only while one of their calls is in progress.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_test {

using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWaitLimit = 5s;

// A WebSocket client. Pings from the server are answered while Receive or Close runs.
class WsClient {
 public:
  // Connects to `addr` ("127.0.0.1:port") and upgrades on `target`; nullptr on failure, with
  // the reason in `error` when given.
  static std::unique_ptr<WsClient> Connect(const std::string& addr, std::string* error = nullptr,
                                           const Headers& headers = {},
                                           const std::string& target = "/");
  ~WsClient();

  bool SendText(std::string_view text);
  bool SendBinary(std::string_view bytes);
  // The next data message, or nullopt after `timeout` or once the connection ended.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = kWaitLimit);
  // Messages until `count` arrived or `timeout` passed.
  std::vector<std::string> ReceiveMany(std::size_t count,
                                       std::chrono::milliseconds timeout = kWaitLimit);
  // Sends a close frame with `code` and waits for the server's close; false on timeout.
  bool Close(uint16_t code, std::string_view reason = {},
             std::chrono::milliseconds timeout = kWaitLimit);
  // After reading ended: the close code the server sent (1005 when its close had no code).
  std::optional<int> CloseCode() const;
  bool Closed() const;
  // The local "127.0.0.1:port" of this client (servers log it nowhere; tests use it as a key).
  std::string LocalAddress() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A plain TCP connection.
class RawTcp {
 public:
  static std::unique_ptr<RawTcp> Connect(const std::string& addr);
  ~RawTcp();

  bool Send(std::string_view bytes);
  // Bytes that arrive within `timeout` (at least one read's worth when any arrive).
  std::string ReceiveSome(std::chrono::milliseconds timeout = kWaitLimit);
  // Everything until the peer closes or `timeout` passes.
  std::string ReceiveUntilClosed(std::chrono::milliseconds timeout = kWaitLimit);
  // Whether the peer closed (end of stream or reset) by the end of ReceiveUntilClosed.
  bool PeerClosed() const;
  // Reads until `marker` has arrived (true) or `timeout` passed; all bytes go to `out`.
  bool ReceiveUntil(std::string_view marker, std::string& out,
                    std::chrono::milliseconds timeout = kWaitLimit);

 private:
  struct Impl;
  explicit RawTcp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Frame {
  bool fin = true;
  uint8_t opcode = 0;
  std::string payload;
};

// A WebSocket spoken by hand over RawTcp: it answers nothing by itself.
class RawWebSocket {
 public:
  // Sends an upgrade request and reads the 101; nullptr when it does not come.
  static std::unique_ptr<RawWebSocket> Connect(const std::string& addr);

  // The bytes of one frame; masked as a client must, unless `masked` is false.
  static std::string EncodeFrame(uint8_t opcode, std::string_view payload, bool fin = true,
                                 bool masked = true);
  // Writes one frame (EncodeFrame).
  bool SendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true);
  // Writes `bytes` as they are: frames cut or joined at will.
  bool SendBytes(std::string_view bytes);
  // Writes a frame header that announces `length` bytes without sending them.
  bool SendHeaderOnly(uint8_t opcode, uint64_t length);
  // The next frame from the server, or nullopt after `timeout` or when the connection ended.
  std::optional<Frame> ReceiveFrame(std::chrono::milliseconds timeout = kWaitLimit);
  // Whether the server closed the TCP connection within `timeout` (frames read meanwhile are
  // dropped).
  bool WaitForDisconnect(std::chrono::milliseconds timeout = kWaitLimit);

 private:
  explicit RawWebSocket(std::unique_ptr<RawTcp> tcp);
  std::unique_ptr<RawTcp> tcp_;
  std::string buffered_;
};

struct HttpResult {
  int status = 0;  // 0 when the request failed
  Headers headers;
  std::string body;
  // Every value of `name` (compared without regard to case).
  std::vector<std::string> HeaderValues(std::string_view name) const;
  std::string Header(std::string_view name) const;  // the first, or ""
};

// One HTTP/1.1 request on a fresh connection ("Connection: close" is not added).
HttpResult HttpRequest(const std::string& addr, const std::string& method,
                       const std::string& target, const Headers& headers = {},
                       const std::string& body = {},
                       std::chrono::milliseconds timeout = kWaitLimit);
inline HttpResult HttpGet(const std::string& addr, const std::string& target,
                          const Headers& headers = {}) {
  return HttpRequest(addr, "GET", target, headers);
}

}  // namespace tavrin_test
