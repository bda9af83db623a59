#pragma once
// NIP-98 Authorization values signed the way a client signs them, for the tests of the
// management API: "Nostr " and the base64 of a kind 27235 event.

#include <cstdint>
#include <string>
#include <string_view>

#include "nostr/event.h"
#include "nostr/sha256.h"
#include "nostr/text.h"

namespace bridge_test {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

struct TokenParts {
  std::string privateKey;
  std::string url;
  std::string method = "POST";
  std::string body;
  int64_t createdAt = 0;
  int64_t kind = 27235;
};

// The authorisation event, signed (id and sig set).
inline nostr::Event authorisationEvent(const TokenParts& parts) {
  nostr::Event event;
  event.kind = parts.kind;
  event.created_at = nostr::Timestamp::FromUnix(parts.createdAt);
  event.tags = {{"u", parts.url}, {"method", parts.method}};
  if (!parts.body.empty()) {
    event.tags.push_back({"payload", nostr::hexEncode(nostr::asBytes(nostr::sha256(parts.body)))});
  }
  event.pubkey = *nostr::publicKeyOf(parts.privateKey);
  (void)nostr::signEvent(event, parts.privateKey, nostr::EventStrings::kNip01);
  return event;
}

inline std::string authorisationHeader(const nostr::Event& event) {
  return "Nostr " + base64(nostr::encodeEvent(event, nostr::EventStrings::kNip01));
}

inline std::string authorisationHeader(const TokenParts& parts) {
  return authorisationHeader(authorisationEvent(parts));
}

}  // namespace bridge_test
