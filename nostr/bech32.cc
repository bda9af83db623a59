/*
 * Converts bytes to and from bech32 text: a prefix, the separator '1', five-bit words spelled in
 * kAlphabet and six checksum words. Encoding regroups the bytes with toWords and appends the
 * checksum. Decoding verifies characters, case and checksum before fromWords regroups the words,
 * and reports failures as errors. Both directions share expandHrp and polymod, so a change there
 * affects both.
 */
#include "nostr/bech32.h"

#include <array>
#include <cstdint>
#include <vector>

namespace nostr {

namespace {

// A character's position is its word value: 'q' is 0 and 'l' is 31. '1' is absent, so it cannot
// occur after the separator.
constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder: the top five bits are taken out before each shift and select the
// generators to XOR in. Starting from 1 rather than 0 makes leading zero values count.
uint32_t polymod(const std::vector<uint8_t>& values) {
  constexpr std::array<uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                  0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// Splits each character into its high three and low five bits, with a 0 between the groups: "ab"
// becomes 3, 3, 0, 1, 2.
std::vector<uint8_t> expandHrp(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// The six zeros hold the place of the checksum. The final XOR with 1 makes polymod over prefix,
// data and checksum come out as 1, which bech32Decode tests.
std::vector<uint8_t> checksum(std::string_view hrp, const std::vector<uint8_t>& words) {
  std::vector<uint8_t> values = expandHrp(hrp);
  values.insert(values.end(), words.begin(), words.end());
  values.insert(values.end(), 6, 0);
  const uint32_t mod = polymod(values) ^ 1;
  std::vector<uint8_t> out(6);
  for (int i = 0; i < 6; ++i) out[i] = (mod >> (5 * (5 - i))) & 31;
  return out;
}

// The byte 0xFF gives the words 31 and 28: five ones, then the remaining three padded with two
// zeros. Old bits drift up and out of `acc` harmlessly, since only the low ones are read.
std::vector<uint8_t> toWords(std::string_view bytes) {
  std::vector<uint8_t> words;
  words.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      words.push_back((acc >> bits) & 31);
    }
  }
  if (bits > 0) words.push_back((acc << (5 - bits)) & 31);
  return words;
}

// Reverses toWords: 31 and 28 make 1020 in ten bits, the upper eight are 0xFF and the two left
// over are zero. Five or more bits left over would mean a surplus word.
Result<std::string> fromWords(const std::vector<uint8_t>& words) {
  std::string bytes;
  bytes.reserve(words.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t w : words) {
    acc = (acc << 5) | w;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // At most four bits of padding, all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return Fail("bech32: bad padding");
  return bytes;
}

}  // namespace

std::string bech32Encode(std::string_view hrp, std::string_view bytes) {
  // The checksum is computed over the lower-case prefix, and bech32Decode lowers it too, so the
  // two agree.
  std::string lower(hrp);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::vector<uint8_t> words = toWords(bytes);
  std::string out = lower + "1";
  out.reserve(out.size() + words.size() + 6);
  for (uint8_t w : words) out.push_back(kAlphabet[w]);
  for (uint8_t w : checksum(lower, words)) out.push_back(kAlphabet[w]);
  return out;
}

Result<Bech32Data> bech32Decode(std::string_view text) {
  if (text.size() > kMaxBech32Length) return Fail("bech32: too long");
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    // Also refuses bytes above 0x7F: they are negative where char is signed and above 126 where it
    // is not.
    if (c < 33 || c > 126) return Fail("bech32: invalid character");
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return Fail("bech32: mixed case");
  // The last '1' separates, so the prefix may contain others. sep + 7 counts the separator and six
  // checksum characters: "a1" needs six more, 8 in all.
  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) {
    return Fail("bech32: no separator or checksum");
  }
  Bech32Data out;
  out.hrp.reserve(sep);
  for (char c : text.substr(0, sep)) {
    out.hrp.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::vector<uint8_t> words;
  words.reserve(text.size() - sep - 1);
  for (char c : text.substr(sep + 1)) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const size_t pos = kAlphabet.find(l);
    if (pos == std::string_view::npos) return Fail("bech32: invalid character");
    words.push_back(static_cast<uint8_t>(pos));
  }
  std::vector<uint8_t> values = expandHrp(out.hrp);
  values.insert(values.end(), words.begin(), words.end());
  if (polymod(values) != 1) return Fail("bech32: bad checksum");
  // The separator test guarantees at least six words, so this cannot wrap; exactly six leaves an
  // empty payload.
  words.resize(words.size() - 6);
  auto bytes = fromWords(words);
  if (!bytes) return std::unexpected(bytes.error());
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace nostr
