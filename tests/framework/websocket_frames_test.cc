// Frame headers, close codes and texts, and the handshake checks with their order.

#include "framework/websocket_frames.h"

#include <gtest/gtest.h>

#include "framework/websocket_handshake.h"

namespace quobin {
namespace {

// The lengths sit on both sides of each change in header size: up to 125 fits in the second byte,
// 126 to 65535 takes two more bytes, and from 65536 on it takes eight more.
TEST(FrameHeader, EncodeThenParseRoundTrips) {
  for (uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 512001ull}) {
    // Ten bytes hold the longest header without a mask: two fixed bytes and an eight-byte length.
    std::array<char, 10> out{};
    std::size_t size = encodeFrameHeader(kOpText, length, out);
    EXPECT_EQ(size, length < 126 ? 2u : length <= 0xFFFF ? 4u : 10u);
    FrameHeader header;
    // Only the header bytes are passed, so parsing has to finish without waiting for any payload.
    ASSERT_EQ(parseFrameHeader(std::string_view(out.data(), size), header), HeaderParse::kDone);
    EXPECT_TRUE(header.fin);
    EXPECT_FALSE(header.masked);
    EXPECT_EQ(header.opcode, kOpText);
    EXPECT_EQ(header.length, length);
    EXPECT_EQ(header.size, size);
  }
}

// "\x81\x85" announces a mask, so the header needs 6 bytes and 4 are not enough. In "\x81\xFE" the
// length takes two more bytes and only one is there. A 64-bit length with its top bit set is
// refused at once, although the mask has not arrived yet. Reserved bits don't fail the parse: they
// are only reported, and checkFrame ends reading because of them.
TEST(FrameHeader, ParseTable) {
  struct Case {
    std::string name;
    // Rows with zero bytes give their size explicitly, since a plain literal would stop at the
    // first zero.
    std::string bytes;
    HeaderParse result;
    bool reserved = false;
  } cases[] = {
      {"empty", "", HeaderParse::kNeedMore},
      {"short mask", std::string("\x81\x85\x01\x02", 4), HeaderParse::kNeedMore},
      {"short length", std::string("\x81\xFE\x01", 3), HeaderParse::kNeedMore},
      {"top bit length", std::string("\x82\xFF\x80\0\0\0\0\0\0\0", 10), HeaderParse::kBadLength},
      {"rsv1", std::string("\xC1\x80\0\0\0\0", 6), HeaderParse::kDone, true},
  };
  for (const auto& c : cases) {
    FrameHeader header;
    EXPECT_EQ(parseFrameHeader(c.bytes, header), c.result) << c.name;
    // The header's fields are compared only after kDone. For the other results the table makes no
    // claim about them.
    if (c.result == HeaderParse::kDone) {
      EXPECT_EQ(header.reserved, c.reserved) << c.name;
    }
  }
}

// A payload may arrive in pieces, so the last argument says where a piece starts within the whole
// payload. The second piece starts at 2, so 'c' is combined with mask byte 3. Starting again at 0
// would use 1 and spoil the text.
TEST(Unmask, UsesThePayloadOffset) {
  std::array<uint8_t, 4> mask{1, 2, 3, 4};
  std::string data = "abcdef";
  unmaskPayload(data.data(), 2, mask, 0);
  unmaskPayload(data.data() + 2, 4, mask, 2);
  std::string expected = "abcdef";
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= static_cast<char>(mask[i % 4]);
  EXPECT_EQ(data, expected);
}

// The defaults describe a valid frame from a client: final and masked. A row then names only what
// it breaks.
FrameHeader frame(uint8_t opcode, uint64_t length, bool fin = true, bool masked = true) {
  FrameHeader header;
  header.fin = fin;
  header.opcode = opcode;
  header.masked = masked;
  header.length = length;
  return header;
}

// Every check on a frame header with the reason it ends reading, in the order they apply.
TEST(FrameCheck, HowReadingEnds) {
  constexpr std::size_t kLimit = 100;
  // This frame is a text frame inside a message, which is an error in itself. Getting "reserved
  // bits set" for it proves that this check comes first.
  FrameHeader reserved = frame(kOpText, 1);
  reserved.reserved = true;
  struct Case {
    std::string name;
    FrameHeader header;
    bool inMessage;
    // Bytes of the message gathered before this frame. With the limit of 100, 50 + 50 passes and
    // 50 + 51 is too big. Control frames don't count toward it, so a close frame of 125 bytes
    // passes even after 99.
    std::size_t messageBytes;
    ReadEnd::Kind kind;  // kNetwork: the frame is read
    std::string reason;
  } cases[] = {
      {"text", frame(kOpText, 10), false, 0, ReadEnd::kNetwork, ""},
      {"first fragment", frame(kOpBinary, 10, false), false, 0, ReadEnd::kNetwork, ""},
      {"continuation", frame(kOpContinuation, 10), true, 50, ReadEnd::kNetwork, ""},
      {"ping inside a message", frame(kOpPing, 125), true, 50, ReadEnd::kNetwork, ""},
      {"message exactly at the limit", frame(kOpContinuation, 50), true, 50, ReadEnd::kNetwork, ""},
      {"reserved bits first", reserved, true, 0, ReadEnd::kProtocol, "reserved bits set"},
      {"opcode 11", frame(11, 0), false, 0, ReadEnd::kProtocol, "unknown opcode"},
      {"opcode 3", frame(3, 0), false, 0, ReadEnd::kProtocol, "unknown opcode"},
      {"fragmented ping", frame(kOpPing, 0, false), false, 0, ReadEnd::kProtocol,
       "fragmented control"},
      {"pong of 126 bytes", frame(kOpPong, 126), false, 0, ReadEnd::kProtocol,
       "control frame too long"},
      {"continuation without a message", frame(kOpContinuation, 1), false, 0, ReadEnd::kProtocol,
       "stray continuation"},
      {"text inside a message", frame(kOpText, 1), true, 0, ReadEnd::kProtocol,
       "expected continuation"},
      {"unmasked", frame(kOpText, 1, true, false), false, 0, ReadEnd::kProtocol, "unmasked frame"},
      {"one byte over the limit", frame(kOpContinuation, 51), true, 50, ReadEnd::kTooBig, ""},
      {"large control frames are not data", frame(kOpClose, 125), true, 99, ReadEnd::kNetwork, ""},
  };
  for (const auto& c : cases) {
    auto end = checkFrame(c.header, c.inMessage, c.messageBytes, kLimit);
    // No end is compared as kNetwork, which is how the table marks a frame that may be read.
    // ASSERT leaves the test on a mismatch, before end is used below.
    ASSERT_EQ(end ? end->kind : ReadEnd::kNetwork, c.kind) << c.name;
    if (!end) continue;
    EXPECT_EQ(end->code, c.kind == ReadEnd::kTooBig ? kCloseTooBig : kCloseProtocolError) << c.name;
    EXPECT_EQ(end->reason, c.reason) << c.name;
  }
}

// The payload starts with the code, high byte first: 0x03E8 is 1000. The reply to a valid close
// repeats the code but not the reason. A malformed one is answered with 1002 (0x03EA) and our own
// reason, so "bad close" makes 2 + 9 = 11 bytes.
TEST(FrameCheck, CloseFrames) {
  struct Case {
    std::string name;
    // In the rows with a reason the literal is split after the code, because the 'b' of "bye" is a
    // hex digit and would be read as part of the escape before it.
    std::string payload;
    ReadEnd::Kind kind;
    int code;
    std::string reason;
    std::optional<std::string> reply;  // the close frame we answer with
  } cases[] = {
      {"no body", "", ReadEnd::kPeerClose, kCloseNoStatus, "", ""},
      {"code and reason",
       std::string("\x03\xE8"
                   "bye",
                   5),
       ReadEnd::kPeerClose, 1000, "bye", std::string("\x03\xE8", 2)},
      {"private code", std::string("\x0F\xA0", 2), ReadEnd::kPeerClose, 4000, "",
       std::string("\x0F\xA0", 2)},
      {"one byte", "x", ReadEnd::kProtocol, kCloseProtocolError, "bad close",
       std::string("\x03\xEA"
                   "bad close",
                   11)},
      {"code 1005 on the wire", std::string("\x03\xED", 2), ReadEnd::kProtocol, kCloseProtocolError,
       "invalid close code",
       std::string("\x03\xEA"
                   "invalid close code",
                   20)},
      {"reason not UTF-8", std::string("\x03\xE8\xFF", 3), ReadEnd::kProtocol, kCloseProtocolError,
       "invalid close reason",
       std::string("\x03\xEA"
                   "invalid close reason",
                   22)},
  };
  for (const auto& c : cases) {
    ReadEnd end = closeFrameEnd(c.payload);
    EXPECT_EQ(end.kind, c.kind) << c.name;
    EXPECT_EQ(end.code, c.code) << c.name;
    EXPECT_EQ(end.reason, c.reason) << c.name;
    // The optional keeps two cases apart: an empty string is a close frame without a body, while
    // nullopt means that no frame is sent.
    EXPECT_EQ(closeReply(end), c.reply) << c.name;
  }
  // An end without a reason is answered by the two code bytes alone: 0x03F1 is 1009.
  EXPECT_EQ(closeReply(ReadEnd{ReadEnd::kTooBig, kCloseTooBig, {}}), std::string("\x03\xF1", 2));
  EXPECT_EQ(closeReply(ReadEnd{}), std::nullopt);  // the network connection is gone
}

// The refused codes include 1005, 1006 and 1015, which the protocol reserves for local use and
// which must not appear in a frame. 2999 and 5000 are the neighbours of the accepted range from
// 3000 to 4999.
TEST(CloseCodes, ValidOnTheWire) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999}) {
    EXPECT_TRUE(isValidReceivedCloseCode(code)) << code;
  }
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000}) {
    EXPECT_FALSE(isValidReceivedCloseCode(code)) << code;
  }
  // 1005 means that no code was received, so it can't be sent. The payload is empty and the reason
  // is dropped with it.
  EXPECT_EQ(closePayload(kCloseNoStatus, "x"), "");
  EXPECT_EQ(closePayload(1009, ""), std::string("\x03\xF1", 2));
  // A name in parentheses appears only for codes that have one here: 1012 is a valid code but is
  // printed as a bare number. A reason follows after a colon.
  EXPECT_EQ(closeErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(closeErrorText(4000, "bye"), "websocket: close 4000: bye");
  EXPECT_EQ(closeErrorText(1011, ""), "websocket: close 1011 (internal server error)");
  EXPECT_EQ(closeErrorText(1012, "x"), "websocket: close 1012: x");
  // Even the normal code 1000 counts as unexpected. Only 1001, 1005 and 1006 are expected.
  for (int code : {1000, 1002, 1009, 4000}) {
    EXPECT_TRUE(isUnexpectedClose(ReadEnd{ReadEnd::kPeerClose, code, {}})) << code;
  }
  for (int code : {1001, 1005, 1006}) {
    EXPECT_FALSE(isUnexpectedClose(ReadEnd{ReadEnd::kPeerClose, code, {}})) << code;
  }
  // Only a close from the peer can be unexpected. Code 1002 counts in that case, but not when our
  // own protocol check ended reading.
  EXPECT_FALSE(isUnexpectedClose(ReadEnd{ReadEnd::kProtocol, 1002, "x"}));
}

// The accepted strings cover sequences of one to four bytes. The refused ones are a byte that
// UTF-8 never uses, a cut sequence, an overlong zero, a surrogate (U+D800), a value above
// U+10FFFF, and a sequence cut at the end of valid text.
TEST(Utf8, Validation) {
  for (std::string ok : {"", "abc", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(isValidUtf8(ok)) << ok;
  }
  for (std::string bad :
       {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

HttpRequest upgrade(std::string method, HttpHeaders headers) {
  HttpRequest request;
  request.method = std::move(method);
  request.path = request.target = "/";
  request.headers = std::move(headers);
  return request;
}

// The order is Connection, Upgrade, method, version, key. The POST rows show it: they get 400 for
// a missing token, where checking the method first would give 405. The PUT row lacks version and
// key but still gets 405. Connection, Upgrade and version are searched as comma-separated lists of
// whole tokens, so "8, 13" passes and "130" does not.
TEST(Handshake, ChecksRunInOrder) {
  struct Case {
    std::string name;
    HttpRequest request;
    int status;  // 0: accepted
  } cases[] = {
      {"good",
       upgrade("GET", {{"connection", "Upgrade"},
                       {"upgrade", "websocket"},
                       {"sec-websocket-version", "13"},
                       {"sec-websocket-key", "k"}}),
       0},
      {"token lists and case",
       upgrade("GET", {{"Connection", "keep-alive"},
                       {"Connection", "foo, UPGRADE"},
                       {"Upgrade", "h2c, WebSocket"},
                       {"Sec-WebSocket-Version", "8, 13"},
                       {"Sec-WebSocket-Key", "k"}}),
       0},
      {"no connection token", upgrade("POST", {{"Upgrade", "websocket"}}), 400},
      {"no upgrade token", upgrade("POST", {{"Connection", "upgrade"}, {"Upgrade", "h2c"}}), 400},
      {"method", upgrade("PUT", {{"Connection", "upgrade"}, {"Upgrade", "websocket"}}), 405},
      {"version",
       upgrade(
           "GET",
           {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "130"}}),
       400},
      {"blank key",
       upgrade("GET", {{"Connection", "upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "  "}}),
       400},
  };
  for (const auto& c : cases) {
    auto refusal = checkHandshake(c.request);
    // Only the status is compared. The 400 rows differ in what they lack, not in the answer
    // expected.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.name;
  }
}

// The body is the standard text for the status, not the refusal's own reason "no". The headers are
// compared as a list, so their order counts too. The version header tells the client which
// protocol version to use.
TEST(Handshake, RefusalAnswerAndAcceptValue) {
  HttpResponse response;
  writeRefusal(HandshakeRefusal{405, "no"}, response);
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.body, "Method Not Allowed\n");
  EXPECT_EQ(response.headers, (HttpHeaders{{"Sec-Websocket-Version", "13"},
                                           {"Content-Type", "text/plain; charset=utf-8"},
                                           {"X-Content-Type-Options", "nosniff"}}));
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace quobin
