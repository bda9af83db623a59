#pragma once
// A private key made ready to sign many events: its key pair derived once (which costs as much
// as a signature), then any number of signatures from any number of threads at once.
//
// Every signature is checked before it is handed out, so that a fault during signing never
// publishes a signature from which the key could be computed. The check is BIP-340's
// verification equation R = s*G - e*P evaluated as (s - e*d)*G, which is the same point because
// P = d*G for this key's secret d: one fixed-base multiplication in place of verification's
// variable-base one. That P = d*G is itself checked once, when the key is made.
// The signatures are those of signEvent, byte for byte (RFC 6979 nonces).

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <array>
#include <string_view>

#include "nostr/error.h"
#include "nostr/event.h"
#include "nostr/sha256.h"

namespace nostr {

class SigningKey {
 public:
  using Signature = std::array<unsigned char, 64>;

  // The key of 64 hex digits (or fewer, padded with leading zeros); fails for a text that is not
  // hex or a key that is zero modulo the group order.
  static Result<SigningKey> FromHex(std::string_view privateKeyHex);
  // The key of `privateKeyHex` kept for the calling thread, which keeps the last one it asked
  // for: a relay signs runs of events with one feed's key. Valid until this thread asks again.
  static Result<const SigningKey*> OfThread(std::string_view privateKeyHex);

  // Sets `id` and `sig` of `event`; on failure leaves it unchanged.
  Status Sign(Event& event, EventStrings strings) const;
  // The same for an event whose canonical serialisation hashes to `hash` (its id's bytes).
  Status SignHashed(Event& event, const Sha256Digest& hash) const;
  // The signature of `hash`; false when no nonce gave one that checks.
  bool SignDigest(const Sha256Digest& hash, Signature& sig) const;
  // Whether `sig` is a valid BIP-340 signature of `hash` under this key's public key.
  bool Checks(const Signature& sig, const Sha256Digest& hash) const;

  // The x-only public key, 32 bytes.
  const std::array<unsigned char, 32>& PublicKey() const { return publicX_; }

 private:
  SigningKey() = default;

  secp256k1_keypair keypair_;
  std::array<unsigned char, 32> publicX_;
  // The secret whose multiple of G is the public key with even y (BIP-340's d after its
  // negation for an odd y), for the check.
  std::array<unsigned char, 32> evenSecret_;
};

}  // namespace nostr
