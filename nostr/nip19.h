#pragma once
// Nostr's bech32 forms of keys and ids: npub (public key), nsec (private key, read only),
// note (event id) and nprofile (public key with relay hints, as type-length-value records).
// Stateless; safe from any thread.
//
// Keys and ids go in and come out as 64 lowercase hex digits. No error text quotes its input,
// so a mistyped private key never reaches a log or a reply.

#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"

namespace nostr {

struct ProfilePointer {
  std::string pubkey;               // 64 hex digits
  std::vector<std::string> relays;  // relay hints, in order
};

Result<std::string> npubEncode(std::string_view pubkeyHex);
Result<std::string> noteEncode(std::string_view idHex);
// The key record first, then one record per relay; a hint longer than 255 bytes is an error.
Result<std::string> nprofileEncode(const ProfilePointer& profile);

// The hex key or id behind an npub, nsec or note of the given prefix.
Result<std::string> npubDecode(std::string_view text);
Result<std::string> nsecDecode(std::string_view text);
Result<std::string> noteDecode(std::string_view text);
// Records of unknown types are skipped; exactly one 32-byte key record is required.
Result<ProfilePointer> nprofileDecode(std::string_view text);

}  // namespace nostr
