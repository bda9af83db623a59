#pragma once
// The Nostr event record (NIP-01) and the operations on it: JSON decoding and encoding, the
// canonical serialisation, the id, signing and verification.
//
// Every function here works only on its arguments, so any number of threads may call them at once
// on different events. Signing and verification share one secp256k1 context that is created once
// and then only read; signEvent keeps the key pair of the last private key per thread
// (SigningKey::OfThread).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"
#include "nostr/event_strings.h"
#include "nostr/json_value.h"
#include "nostr/sha256.h"
#include "nostr/timestamp.h"

namespace nostr {

// Texts are byte strings: UTF-8 is expected but never verified.
using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;
using ExtraMembers = std::map<std::string, JsonValue>;

struct Event {
  std::string id;
  std::string pubkey;
  Timestamp created_at;  // unset until given: written as -62135596800
  int64_t kind = 0;
  Tags tags;
  std::string content;
  std::string sig;
  ExtraMembers extraMembers;  // members of a decoded object beyond the seven above

  friend bool operator==(const Event&, const Event&) = default;
};

// Kinds with special treatment.
inline constexpr int64_t kKindSetMetadata = 0;
inline constexpr int64_t kKindTextNote = 1;
inline constexpr int64_t kKindDeletion = 5;
inline constexpr int64_t kKindLongFormArticle = 30023;  // NIP-23, addressable by its "d" tag
constexpr bool isEphemeralKind(int64_t kind) { return kind >= 20000 && kind <= 29999; }

// Reads one JSON value into a fresh event. Never crashes on any input.
Result<Event> decodeEvent(std::string_view json);

// The texts of the forms below are written by `strings` (see event_strings.h).

// The JSON form: "id", "pubkey", "created_at", "kind", "tags", "content", "sig", extra members.
std::string encodeEvent(const Event& event, EventStrings strings);
void appendEncodedEvent(std::string& out, const Event& event, EventStrings strings);

// The canonical serialisation [0,pubkey,created_at,kind,tags,content].
std::string serializeEvent(const Event& event, EventStrings strings);
// SHA-256(serializeEvent(event)): the id's 32 bytes.
Sha256Digest eventHash(const Event& event, EventStrings strings);
// 64 lowercase hex digits of eventHash.
std::string eventId(const Event& event, EventStrings strings);

// Sets `id` and `sig` from `privateKeyHex`; on failure leaves the event unchanged.
Status signEvent(Event& event, std::string_view privateKeyHex, EventStrings strings);
// An error when pubkey or sig cannot be read at all; otherwise whether sig is valid.
Result<bool> verifySignature(const Event& event, EventStrings strings);
// The x-only public key of a private key, as 64 lowercase hex digits.
Result<std::string> publicKeyOf(std::string_view privateKeyHex);

}  // namespace nostr
