/*
 * Turns raw bytes into frame decisions and back, keeping no state between calls. A header must be
 * parsed first, since checkFrame judges its fields and unmaskPayload needs its mask. When reading
 * has to stop, checkFrame or closeFrameEnd says so with a ReadEnd, and closeReply turns that into
 * the payload of the answering close frame. One table of close codes decides both which codes
 * below 3000 a peer may send and which name a log line shows.
 */
#include "framework/websocket_frames.h"

namespace quobin {

// After kNeedMore the caller passes the same bytes again with more behind them. The fields are
// filled in as they are read, so `header` is meaningful only after kDone.
HeaderParse parseFrameHeader(std::string_view data, FrameHeader& header) {
  if (data.size() < 2) return HeaderParse::kNeedMore;
  // char may be signed; without the cast a byte such as 0xE8 would sign-extend and spoil the
  // shifts and ORs below.
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(data[i]); };
  header.fin = (byte(0) & 0x80) != 0;
  header.reserved = (byte(0) & 0x70) != 0;
  header.opcode = byte(0) & 0x0F;
  header.masked = (byte(1) & 0x80) != 0;
  uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (data.size() < 4) return HeaderParse::kNeedMore;
    // Lengths are big-endian: 126 followed by 0x01 0x2C gives 256 + 44 = 300.
    length = (uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (data.size() < 10) return HeaderParse::kNeedMore;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    if ((length >> 63) != 0) return HeaderParse::kBadLength;
    at = 10;
  }
  if (header.masked) {
    // `at` is 2, 4 or 10 here, so a masked header takes 6, 8 or 14 bytes.
    if (data.size() < at + 4) return HeaderParse::kNeedMore;
    for (std::size_t i = 0; i < 4; ++i) header.mask[i] = byte(at + i);
    at += 4;
  }
  header.length = length;
  header.size = at;
  return HeaderParse::kDone;
}

// Chooses the shortest form: 125 fits the second byte, 126 to 65535 take the two-byte form,
// anything larger the eight-byte one. No branch sets the top bit of out[1], which is what marks
// the frame as unmasked.
std::size_t encodeFrameHeader(uint8_t opcode, uint64_t length, std::array<char, 10>& out) {
  out[0] = static_cast<char>(0x80 | opcode);
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length & 0xFF);
    return 4;
  }
  out[1] = 127;
  // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xFF);
  return 10;
}

// The mask repeats every four payload bytes, so a payload may be unmasked in pieces as long as
// `offset` keeps counting: a piece that starts at offset 5 begins with mask[1]. A second pass with
// the same arguments would mask the data again.
void unmaskPayload(char* data, std::size_t size, const std::array<uint8_t, 4>& mask,
                   uint64_t offset) {
  for (std::size_t i = 0; i < size; ++i) data[i] ^= static_cast<char>(mask[(offset + i) & 3]);
}

namespace {

// The registered close codes; any other code below 3000 is unknown.
struct CloseCodeName {
  int code;
  std::string_view name;  // empty: no name in log lines
  bool peerMaySend;       // in a close frame that we receive
};
// 1005 and 1006 describe a close locally and must not travel in a frame, so they are listed for
// their names but refused from a peer. 1012 to 1014 are accepted and logged by number only.
constexpr CloseCodeName kCloseCodes[] = {
    {1000, "normal", true},
    {1001, "going away", true},
    {1002, "protocol error", true},
    {1003, "unsupported data", true},
    {1005, "no status", false},
    {1006, "abnormal closure", false},
    {1007, "invalid payload data", true},
    {1008, "policy violation", true},
    {1009, "message too big", true},
    {1010, "mandatory extension missing", true},
    {1011, "internal server error", true},
    {1012, "", true},
    {1013, "", true},
    {1014, "", true},
};

// Returns a pointer into the constant table, or null for an unlisted code, which includes the
// whole 3000 to 4999 range.
const CloseCodeName* findCloseCode(int code) {
  for (const CloseCodeName& known : kCloseCodes) {
    if (known.code == code) return &known;
  }
  return nullptr;
}

// The reason is not just for logs: closeReply sends it to the peer.
ReadEnd protocolError(std::string reason) {
  return ReadEnd{ReadEnd::kProtocol, kCloseProtocolError, std::move(reason)};
}

}  // namespace

bool isValidReceivedCloseCode(int code) {
  // This range is left to libraries and applications, so no table lookup is needed: 3500 passes
  // here, while 1004 fails for being unlisted and 1005 for its flag.
  if (code >= 3000 && code <= 4999) return true;
  const CloseCodeName* known = findCloseCode(code);
  return known != nullptr && known->peerMaySend;
}

// Needs only the header, so a frame can be refused before its payload is read. Control frames may
// arrive between the fragments of a message, so they skip both the `inMessage` tests and the
// message size limit.
std::optional<ReadEnd> checkFrame(const FrameHeader& header, bool inMessage,
                                  std::size_t messageBytes, std::size_t maxMessageBytes) {
  if (header.reserved) return protocolError("reserved bits set");
  // Covers opcodes 8 to 15; 11 to 15 are refused just below, 3 to 7 in the last branch.
  bool control = header.opcode >= kOpClose;
  if (control) {
    if (header.opcode > kOpPong) return protocolError("unknown opcode");
    if (!header.fin) return protocolError("fragmented control");
    if (header.length > 125) return protocolError("control frame too long");
  } else if (header.opcode == kOpContinuation) {
    if (!inMessage) return protocolError("stray continuation");
  } else if (header.opcode == kOpText || header.opcode == kOpBinary) {
    if (inMessage) return protocolError("expected continuation");
  } else {
    return protocolError("unknown opcode");
  }
  if (!header.masked) return protocolError("unmasked frame");
  // A message exactly at the limit passes; 900 bytes so far plus a frame of 200 exceeds a limit of
  // 1000. A parsed length is below 2^63, so the 64-bit sum does not wrap while `messageBytes` is
  // below 2^63 too.
  if (!control && messageBytes + header.length > maxMessageBytes) {
    return ReadEnd{ReadEnd::kTooBig, kCloseTooBig, {}};
  }
  return std::nullopt;
}

ReadEnd closeFrameEnd(std::string_view payload) {
  if (payload.size() == 1) return protocolError("bad close");
  // An empty body is a legal close without a code. kCloseNoStatus stands for it, and closePayload
  // turns that back into an empty body for the echo.
  if (payload.empty()) return ReadEnd{ReadEnd::kPeerClose, kCloseNoStatus, {}};
  // Big-endian: 0x03 0xE8 is 1000.
  int code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
  std::string_view reason = payload.substr(2);
  if (!isValidReceivedCloseCode(code)) return protocolError("invalid close code");
  if (!isValidUtf8(reason)) return protocolError("invalid close reason");
  return ReadEnd{ReadEnd::kPeerClose, code, std::string(reason)};
}

// An empty string and nullopt differ: the first still calls for a close frame, one without a body,
// the second for no frame.
std::optional<std::string> closeReply(const ReadEnd& end) {
  switch (end.kind) {
    case ReadEnd::kPeerClose:
      return closePayload(end.code, {});
    case ReadEnd::kTooBig:
    case ReadEnd::kProtocol:
      return closePayload(end.code, end.reason);
    case ReadEnd::kNetwork:
      break;
  }
  return std::nullopt;
}

// Ends that we caused ourselves, kTooBig and kProtocol, are not the peer's close and give false.
bool isUnexpectedClose(const ReadEnd& end) {
  return end.kind == ReadEnd::kPeerClose && end.code != kCloseGoingAway &&
         end.code != kCloseNoStatus && end.code != kCloseAbnormal;
}

// `n` is the number of continuation bytes after the lead byte, each adding six bits to `cp`: 0xC3
// 0xA9 gives 3, then 3 * 64 + 41 = 233.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so a sequence cut off by the end of the
    // text fails before it is read.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<uint8_t>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs `n` continuation bytes. Anything lower is an overlong
    // form: 0xC0 0x80 decodes to 0, below 0x80. Surrogates are refused as well.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string closePayload(int code, std::string_view reason) {
  if (code == kCloseNoStatus) return {};
  std::string out;
  out += static_cast<char>((code >> 8) & 0xFF);
  out += static_cast<char>(code & 0xFF);
  out += reason;
  return out;
}

std::string closeErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  // A code without a name keeps only its number: 1012 with reason "restart" gives "websocket:
  // close 1012: restart".
  if (const CloseCodeName* known = findCloseCode(code); known && !known->name.empty()) {
    text += " (";
    text += known->name;
    text += ")";
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace quobin
