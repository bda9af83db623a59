#pragma once
// RFC 6455 framing for the server side: reading client frame headers, deciding whether a frame
// may be read, writing server frame headers, unmasking, close codes. Pure functions; safe from
// any thread.
//
// The framing is our own rather than Boost.Beast's websocket stream because that stream does
// things our peers must not see: it closes a text message that is not valid UTF-8 with 1007
// (we hand such messages on, and the writer replaces bad bytes), it answers a close frame
// without a code with 1000 (we echo an empty close), and it refuses handshakes whose key is
// longer than the usual 24 characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
inline constexpr int kClosePolicy = 1008;  // the client may no longer connect (a block)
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

// How reading ends, and what the peer is told before the network connection closes.
struct ReadEnd {
  enum Kind { kPeerClose, kTooBig, kProtocol, kNetwork } kind = kNetwork;
  int code = kCloseAbnormal;
  std::string reason;  // sent in the close frame (kPeerClose: the peer's reason, logged)
};

// Whether the frame whose header is `header` may be read: nullopt, or how reading ends.
// `inMessage`: a fragmented data message is open; `messageBytes`: the bytes it has so far;
// `maxMessageBytes`: the limit on one whole data message.
std::optional<ReadEnd> checkFrame(const FrameHeader& header, bool inMessage,
                                  std::size_t messageBytes, std::size_t maxMessageBytes);

// How reading ends on a close frame with `payload`: the peer's code and reason, or a protocol
// error for a one-byte body, a code a peer may not send or a reason that is not UTF-8.
ReadEnd closeFrameEnd(std::string_view payload);

// The close frame that answers how reading ended: the peer's code echoed without a reason, or
// our own code with its reason; nothing when the network connection is gone.
std::optional<std::string> closeReply(const ReadEnd& end);

// Whether the peer's close is logged as unexpected: any code but 1001, 1005 and 1006.
bool isUnexpectedClose(const ReadEnd& end);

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
