#pragma once
// RFC 6455 framing for the server side: reading client frame headers, writing server frame
// headers, unmasking, close codes. Pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quobin {

enum Opcode : uint8_t {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// Close codes with a meaning of their own to the connection.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;

struct FrameHeader {
  bool fin = false;
  bool reserved = false;  // any of RSV1..RSV3 set
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  std::array<uint8_t, 4> mask{};
  std::size_t size = 0;  // bytes of the header itself
};

enum class HeaderParse { kNeedMore, kDone, kBadLength };

// Reads a frame header from the start of `data`. kBadLength: a 64-bit length with its top bit set.
HeaderParse parseFrameHeader(std::string_view data, FrameHeader& header);

// Writes an unmasked, final frame header for `opcode` and `length` into `out`; returns its size
// (2, 4 or 10 bytes).
std::size_t encodeFrameHeader(uint8_t opcode, uint64_t length, std::array<char, 10>& out);

// XORs `data` with `mask`, `offset` being the position of data[0] within the frame's payload.
void unmaskPayload(char* data, std::size_t size, const std::array<uint8_t, 4>& mask,
                   uint64_t offset);

// Whether a peer may send `code` in a close frame.
bool isValidReceivedCloseCode(int code);

bool isValidUtf8(std::string_view text);

// The close payload: two bytes of code (none when `code` is kCloseNoStatus) and the reason.
std::string closePayload(int code, std::string_view reason);

// "websocket: close 1000 (normal): reason" — the close error in log lines.
std::string closeErrorText(int code, std::string_view reason);

}  // namespace quobin
