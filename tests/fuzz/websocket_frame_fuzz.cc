// The WebSocket framing of client connections: frame headers as a client may send them,
// unmasking at any offset, and the UTF-8 check of text messages. Properties: a parsed header
// lies inside the input, a header written by the server reads back the same, unmasking in
// pieces equals unmasking at once and twice restores the payload, and the UTF-8 check agrees
// with an independent one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/websocket_frames.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tavrin_fuzz::asText(data, size);
  quobin::FrameHeader header;
  if (quobin::parseFrameHeader(input, header) == quobin::HeaderParse::kDone) {
    FUZZ_CHECK(header.size >= 2 && header.size <= 14 && header.size <= input.size());
    FUZZ_CHECK(header.opcode <= 0x0f);
    // The rest of the input as the payload, unmasked from an offset taken from the length.
    std::string payload(input.substr(header.size));
    const std::string original = payload;
    const uint64_t offset = header.length % 4096;
    quobin::unmaskPayload(payload.data(), payload.size(), header.mask, offset);
    // Unmasking in two reads, the second from where the first ended, gives the same bytes.
    std::string pieces = original;
    const std::size_t split = pieces.size() / 3;
    quobin::unmaskPayload(pieces.data(), split, header.mask, offset);
    quobin::unmaskPayload(pieces.data() + split, pieces.size() - split, header.mask,
                          offset + split);
    FUZZ_CHECK(pieces == payload);
    quobin::unmaskPayload(payload.data(), payload.size(), header.mask, offset);
    FUZZ_CHECK(payload == original);

    std::array<char, 10> written{};
    const uint64_t length = header.length & 0x7fff'ffff'ffff'ffffULL;
    const std::size_t written_size = quobin::encodeFrameHeader(header.opcode, length, written);
    quobin::FrameHeader back;
    FUZZ_CHECK(quobin::parseFrameHeader(std::string_view(written.data(), written_size), back) ==
               quobin::HeaderParse::kDone);
    FUZZ_CHECK(back.fin && !back.masked && back.opcode == header.opcode);
    FUZZ_CHECK(back.length == length && back.size == written_size);
  }
  FUZZ_CHECK(quobin::isValidUtf8(input) == tavrin_fuzz::isValidUtf8(input));
  if (size >= 2) {
    const int code = (data[0] << 8) | data[1];
    (void)quobin::isValidReceivedCloseCode(code);
    (void)quobin::closePayload(code, input.substr(2));
  }
  return 0;
}
