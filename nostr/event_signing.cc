// Keys and BIP-340 signatures of events over libsecp256k1, with a deterministic RFC 6979 nonce.

#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "nostr/event.h"
#include "nostr/sha256.h"
#include "nostr/text.h"

namespace nostr {
namespace {

using Bytes32 = std::array<unsigned char, 32>;

// The group order n and the field prime p, big-endian.
constexpr Bytes32 kGroupOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr Bytes32 kFieldPrime = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};

// The additional data k' of the nonce generator (RFC 6979 section 3.6). Fixed, so that signing
// stays deterministic; changing it changes every signature the relay makes.
constexpr std::string_view kNonceExtraData = "tavrin:bip340:rfc6979:extra-data";
static_assert(kNonceExtraData.size() == 32);

// A failed signing iteration only moves on to the next nonce; the bound guards against a
// broken library looping for ever. Each iteration fails with probability below 2^-127.
constexpr int kMaxSigningIterations = 64;

const secp256k1_context* secpContext() {
  // Created once and randomised against side channels; afterwards only read, which
  // libsecp256k1 allows from any number of threads at once.
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      [[maybe_unused]] int ok = secp256k1_context_randomize(c, seed);
    }
    return c;
  }();
  return ctx;
}

const Sha256Digest& challengeTagHash() {
  static const Sha256Digest hash = sha256("BIP0340/challenge");
  return hash;
}

std::string_view view(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

bool lessThan(const unsigned char* value, const Bytes32& bound) {
  return std::memcmp(value, bound.data(), bound.size()) < 0;
}

// value - n, for n <= value < 2^256.
void subtractGroupOrder(Bytes32& value) {
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int diff = value[i] - kGroupOrder[i] - borrow;
    borrow = diff < 0;
    value[i] = static_cast<unsigned char>(diff + (borrow ? 256 : 0));
  }
}

// d: the first 32 bytes of the key, a shorter key padded with leading zeros, reduced mod n.
Result<Bytes32> secretScalar(std::string_view keyBytes) {
  Bytes32 d{};
  const std::size_t size = std::min<std::size_t>(keyBytes.size(), 32);
  std::memcpy(d.data() + (32 - size), keyBytes.data(), size);
  if (!lessThan(d.data(), kGroupOrder)) subtractGroupOrder(d);  // 2^256 < 2n: once suffices
  if (std::all_of(d.begin(), d.end(), [](unsigned char b) { return b == 0; })) {
    return Fail("private key is zero");
  }
  return d;
}

struct SigningKey {
  secp256k1_keypair keypair;
  secp256k1_xonly_pubkey publicKey;
  Bytes32 publicX;
};

Result<SigningKey> signingKeyFromBytes(std::string_view keyBytes) {
  auto d = secretScalar(keyBytes);
  if (!d) return std::unexpected(d.error());
  SigningKey key;
  if (secp256k1_keypair_create(secpContext(), &key.keypair, d->data()) != 1 ||
      secp256k1_keypair_xonly_pub(secpContext(), &key.publicKey, nullptr, &key.keypair) != 1 ||
      secp256k1_xonly_pubkey_serialize(secpContext(), key.publicX.data(), &key.publicKey) != 1) {
    return Fail("private key is out of range");
  }
  return key;
}

// The signing key of the last private key text this thread used: a relay signs runs of events
// with one feed's key, and the key pair costs as much as a signature to derive.
Result<SigningKey> cachedSigningKey(std::string_view privateKeyHex) {
  struct Cache {
    std::string hex;
    SigningKey key;
    bool filled = false;
  };
  thread_local Cache cache;
  if (cache.filled && cache.hex == privateKeyHex) return cache.key;
  auto bytes = hexDecode(privateKeyHex);
  if (!bytes) return std::unexpected(Error::Wrap("invalid private key", bytes.error()));
  auto key = signingKeyFromBytes(*bytes);
  if (!key) return key;
  cache.hex.assign(privateKeyHex);
  cache.key = *key;
  cache.filled = true;
  return key;
}

// RFC 6979 section 3.2 with HMAC-SHA256, q = n, the message hash used unchanged in place of
// bits2octets(h1) and kNonceExtraData appended in steps d and f. Next() gives the successive
// candidates of step h that lie in [1, n-1].
class NonceGenerator {
 public:
  NonceGenerator(const unsigned char* key32, const unsigned char* hash32) {
    v_.fill(0x01);
    k_.fill(0x00);
    const std::string_view key = view(key32, 32);
    const std::string_view hash = view(hash32, 32);
    k_ = hmacSha256(asBytes(k_),
                    {asBytes(v_), std::string_view("\x00", 1), key, hash, kNonceExtraData});
    v_ = hmacSha256(asBytes(k_), {asBytes(v_)});
    k_ = hmacSha256(asBytes(k_),
                    {asBytes(v_), std::string_view("\x01", 1), key, hash, kNonceExtraData});
    v_ = hmacSha256(asBytes(k_), {asBytes(v_)});
  }

  void Next(unsigned char* nonce32) {
    for (;;) {
      if (retry_) {
        k_ = hmacSha256(asBytes(k_), {asBytes(v_), std::string_view("\x00", 1)});
        v_ = hmacSha256(asBytes(k_), {asBytes(v_)});
      }
      retry_ = true;
      v_ = hmacSha256(asBytes(k_), {asBytes(v_)});  // qlen = hlen = 256 bits: T is one block
      const bool zero = std::all_of(v_.begin(), v_.end(), [](unsigned char b) { return b == 0; });
      if (!zero && lessThan(v_.data(), kGroupOrder)) {
        std::memcpy(nonce32, v_.data(), 32);
        return;
      }
    }
  }

 private:
  Sha256Digest k_;
  Sha256Digest v_;
  bool retry_ = false;
};

// What the nonce hook keeps across the signing iterations of one event: iteration i takes the
// (i+1)-th candidate. The generator starts at the first call, because only then does
// libsecp256k1 hand over d after its negation for an odd y.
struct NonceState {
  std::optional<NonceGenerator> generator;
};

int deterministicNonce(unsigned char* nonce32, const unsigned char* msg, size_t msglen,
                       const unsigned char* key32, const unsigned char* /*xonly_pk32*/,
                       const unsigned char* /*algo*/, size_t /*algolen*/, void* data) {
  if (msglen != 32 || data == nullptr) return 0;
  auto* state = static_cast<NonceState*>(data);
  if (!state->generator) state->generator.emplace(key32, msg);
  state->generator->Next(nonce32);
  return 1;
}

// e = tagged hash "BIP0340/challenge" of r || P.x || h, which must lie below n, unreduced.
bool challengeBelowOrder(const unsigned char* r, const unsigned char* publicX,
                         const unsigned char* hash) {
  const Sha256Digest e =
      taggedHash(challengeTagHash(), {view(r, 32), view(publicX, 32), view(hash, 32)});
  return lessThan(e.data(), kGroupOrder);
}

bool verifyHash(const unsigned char* sig64, const secp256k1_xonly_pubkey& publicKey,
                const unsigned char* publicX, const Sha256Digest& hash) {
  if (!challengeBelowOrder(sig64, publicX, hash.data())) return false;
  return secp256k1_schnorrsig_verify(secpContext(), sig64, hash.data(), hash.size(), &publicKey) ==
         1;
}

}  // namespace

Status signEvent(Event& event, std::string_view privateKeyHex, EventStrings strings) {
  const Sha256Digest hash = sha256(serializeEvent(event, strings));
  auto key = cachedSigningKey(privateKeyHex);
  if (!key) return std::unexpected(key.error());
  NonceState nonces;
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  params.noncefp = deterministicNonce;
  params.ndata = &nonces;
  unsigned char sig[64];
  for (int i = 0; i < kMaxSigningIterations; ++i) {
    if (secp256k1_schnorrsig_sign_custom(secpContext(), sig, hash.data(), hash.size(),
                                         &key->keypair, &params) != 1) {
      continue;
    }
    if (!verifyHash(sig, key->publicKey, key->publicX.data(), hash)) continue;
    event.id = hexEncode(asBytes(hash));
    event.sig = hexEncode(view(sig, sizeof sig));
    return {};
  }
  return Fail("signing failed: no nonce gave a valid signature");
}

Result<bool> verifySignature(const Event& event, EventStrings strings) {
  auto pubkey = hexDecode(event.pubkey);
  if (!pubkey) {
    return Fail("event pubkey '" + event.pubkey + "' is invalid hex: " + pubkey.error().message());
  }
  secp256k1_xonly_pubkey publicKey;
  if (pubkey->size() != 32) {
    return Fail("event has invalid pubkey '" + event.pubkey + "': public key is not 32 bytes");
  }
  const auto* publicX = reinterpret_cast<const unsigned char*>(pubkey->data());
  if (secp256k1_xonly_pubkey_parse(secpContext(), &publicKey, publicX) != 1) {
    return Fail("event has invalid pubkey '" + event.pubkey +
                "': not an x-coordinate on the curve");
  }
  auto sig = hexDecode(event.sig);
  if (!sig) return Fail("signature '" + event.sig + "' is invalid hex: " + sig.error().message());
  if (sig->size() != 64) return Fail("failed to parse signature: signature is not 64 bytes");
  const auto* sig64 = reinterpret_cast<const unsigned char*>(sig->data());
  if (!lessThan(sig64, kFieldPrime)) {
    return Fail("failed to parse signature: r is not below the field prime");
  }
  if (!lessThan(sig64 + 32, kGroupOrder)) {
    return Fail("failed to parse signature: s is not below the group order");
  }
  return verifyHash(sig64, publicKey, publicX, sha256(serializeEvent(event, strings)));
}

Result<std::string> publicKeyOf(std::string_view privateKeyHex) {
  auto bytes = hexDecode(privateKeyHex);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = signingKeyFromBytes(*bytes);
  if (!key) return std::unexpected(key.error());
  return hexEncode(view(key->publicX.data(), key->publicX.size()));
}

}  // namespace nostr
