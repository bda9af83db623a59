#pragma once
// HTTP authorisation with a signed Nostr event (NIP-98): the header
// "Authorization: Nostr <base64 of a kind 27235 event>" whose "u" tag is the request's absolute
// URL, "method" tag its method, "payload" tag the SHA-256 of its body (when it has one), signed
// within a minute of now by a key the relay trusts. Stateless; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nostr/error.h"

namespace bridge {

// The public keys (64 lowercase hex digits) allowed to manage the relay (ADMIN_PUBKEYS).
using AdminKeys = std::unordered_set<std::string>;

// ADMIN_PUBKEYS: keys separated by commas, each 64 hex digits or an npub; spaces around a key
// are ignored, empty entries are not allowed.
nostr::Result<AdminKeys> parseAdminKeys(std::string_view text);

struct AuthorisedRequest {
  std::string_view authorization;  // the Authorization header's value
  std::string_view method;         // "POST", "DELETE"
  // The absolute URLs the request may have been sent to (the relay's public address and the
  // one the Host header names); the "u" tag must be one of them.
  std::vector<std::string> urls;
  std::string_view body;
  int64_t now = 0;  // Unix seconds
};

inline constexpr int64_t kNip98Kind = 27235;
inline constexpr int64_t kNip98Window = 60;  // seconds either side of now

// What an accepted authorisation event was: who signed it, its id, signature and time.
struct Nip98Grant {
  std::string pubkey;
  std::string id;
  std::string sig;
  int64_t createdAt = 0;
  // What names this very event: a replay sends it again unchanged, while a signer that signs
  // the same call anew (with fresh randomness) makes another signature; signatures cannot be
  // altered and stay valid.
  std::string identity() const { return id + sig; }
  // Until when (Unix seconds) the same event would still be accepted.
  int64_t expires() const { return createdAt + kNip98Window; }
};

// The grant when the header authorises the request for one of `admins`; else an error that
// says which check failed. Whether the event was used before is the caller's to ask
// (used_authorisations.h).
nostr::Result<Nip98Grant> checkNip98Grant(const AuthorisedRequest& request,
                                          const AdminKeys& admins);
// checkNip98Grant's signer alone.
nostr::Result<std::string> checkNip98(const AuthorisedRequest& request, const AdminKeys& admins);

}  // namespace bridge
