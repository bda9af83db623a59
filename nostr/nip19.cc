/*
 * Converts 32-byte keys and ids between hex and bech32 text. Encoding checks the hex in keyBytes,
 * then wraps the bytes directly for npub and note, or as type-length-value records for nprofile.
 * Decoding goes back through payloadOf, which settles the prefix before a length or record is
 * looked at. The first failure ends the call and is returned as its error.
 */
#include "nostr/nip19.h"

#include "nostr/bech32.h"
#include "nostr/text.h"

namespace nostr {

namespace {

constexpr unsigned char kTlvSpecial = 0;  // the key itself
constexpr unsigned char kTlvRelay = 1;

Result<std::string> keyBytes(std::string_view hex, std::string_view what) {
  auto bytes = hexDecode(hex);
  // Replaces hexDecode's own error, so bad digits and a wrong length give the same message, named
  // by `what`.
  if (!bytes || bytes->size() != 32) return Fail(std::string(what) + " must be 64 hex digits");
  return bytes;
}

Result<std::string> encodeKey(std::string_view hrp, std::string_view hex) {
  auto bytes = keyBytes(hex, hrp);
  if (!bytes) return std::unexpected(bytes.error());
  return bech32Encode(hrp, *bytes);
}

Result<std::string> payloadOf(std::string_view text, std::string_view hrp) {
  auto data = bech32Decode(text);
  if (!data) return std::unexpected(data.error());
  // A well-formed text of another kind stops here: an nsec given to npubDecode is an error, not a
  // key.
  if (data->hrp != hrp) return Fail("expected a " + std::string(hrp) + " text");
  return std::move(data->bytes);
}

Result<std::string> decodeKey(std::string_view text, std::string_view hrp) {
  auto bytes = payloadOf(text, hrp);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return Fail(std::string(hrp) + ": expected 32 bytes");
  return hexEncode(*bytes);
}

}  // namespace

Result<std::string> npubEncode(std::string_view pubkeyHex) { return encodeKey("npub", pubkeyHex); }

Result<std::string> noteEncode(std::string_view idHex) { return encodeKey("note", idHex); }

Result<std::string> nprofileEncode(const ProfilePointer& profile) {
  auto key = keyBytes(profile.pubkey, "pubkey");
  if (!key) return std::unexpected(key.error());
  std::string tlv;
  tlv.push_back(static_cast<char>(kTlvSpecial));
  tlv.push_back(32);
  tlv += *key;
  for (const std::string& relay : profile.relays) {
    if (relay.size() > 255) return Fail("nprofile: relay hint longer than 255 bytes");
    tlv.push_back(static_cast<char>(kTlvRelay));
    // The length field is a single byte, hence the limit of 255 checked above.
    tlv.push_back(static_cast<char>(relay.size()));
    tlv += relay;
  }
  std::string text = bech32Encode("nprofile", tlv);
  // Measured on the finished text, since bech32 spends one character on every five bits and so
  // outgrows the records.
  if (text.size() > kMaxBech32Length) return Fail("nprofile: too many relay hints");
  return text;
}

Result<std::string> npubDecode(std::string_view text) { return decodeKey(text, "npub"); }

Result<std::string> nsecDecode(std::string_view text) { return decodeKey(text, "nsec"); }

Result<std::string> noteDecode(std::string_view text) { return decodeKey(text, "note"); }

Result<ProfilePointer> nprofileDecode(std::string_view text) {
  auto tlv = payloadOf(text, "nprofile");
  if (!tlv) return std::unexpected(tlv.error());
  ProfilePointer out;
  bool haveKey = false;
  std::string_view rest = *tlv;
  while (!rest.empty()) {
    if (rest.size() < 2) return Fail("nprofile: truncated record");
    const auto type = static_cast<unsigned char>(rest[0]);
    const auto length = static_cast<unsigned char>(rest[1]);
    // The header counts too: a key record with length 32 needs 34 bytes in `rest`.
    if (rest.size() < 2u + length) return Fail("nprofile: truncated record");
    const std::string_view value = rest.substr(2, length);
    rest.remove_prefix(2u + length);
    if (type == kTlvSpecial) {
      // A second key record is refused even when it repeats the first.
      if (haveKey || value.size() != 32) return Fail("nprofile: expected one 32-byte key");
      out.pubkey = hexEncode(value);
      haveKey = true;
    } else if (type == kTlvRelay) {
      // Other types match neither branch; `rest` has already moved past them.
      out.relays.emplace_back(value);
    }
  }
  if (!haveKey) return Fail("nprofile: no key");
  return out;
}

}  // namespace nostr
