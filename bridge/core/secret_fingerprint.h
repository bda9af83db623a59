#pragma once
// A fingerprint of SECRET that a store keeps, so that an instance started with another secret
// (which would serve the registered feeds under keys they were never registered with) is
// refused rather than run.
//
// The record is "pbkdf2-sha256:<iterations>:<salt hex>:<digest hex>": PBKDF2-HMAC-SHA256 of
// the secret under a random salt of the store's own. It shows nothing of the secret but lets
// a guess be tested, as every feed's public key already does (its URL is public and the key
// follows from HMAC-SHA256 of the secret and the URL, one multiplication away); the iterations
// make a guess cost far more here than there, and the salt keeps a table of guesses made for
// one store useless for another. The record never equals a feed's private key, which a single
// HMAC over a fixed label might, were that label ever registered as a URL.
//
// Stateless functions; safe from any thread.

#include <string>
#include <string_view>

namespace bridge {

// A new record for `secret` under `salt` (any bytes; makeSecretFingerprint draws 16 at random).
std::string secretFingerprint(std::string_view secret, std::string_view salt);
std::string makeSecretFingerprint(std::string_view secret);

enum class FingerprintMatch { kSame, kOther, kUnreadable };

// Whether `record` (from secretFingerprint) was made from `secret`; compared in constant time.
FingerprintMatch matchSecretFingerprint(std::string_view record, std::string_view secret);

}  // namespace bridge
