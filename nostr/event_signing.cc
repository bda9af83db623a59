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
#include "nostr/signing_key.h"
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

// Whether scalar*G is the point of x-coordinate `x32` with even y.
bool evenPointIs(const Bytes32& scalar, const unsigned char* x32) {
  secp256k1_pubkey point;
  std::array<unsigned char, 33> compressed;
  size_t size = compressed.size();
  return secp256k1_ec_pubkey_create(secpContext(), &point, scalar.data()) == 1 &&
         secp256k1_ec_pubkey_serialize(secpContext(), compressed.data(), &size, &point,
                                       SECP256K1_EC_COMPRESSED) == 1 &&
         size == compressed.size() && compressed[0] == 0x02 &&
         std::memcmp(compressed.data() + 1, x32, 32) == 0;
}

}  // namespace

Status signEvent(Event& event, std::string_view privateKeyHex, EventStrings strings) {
  auto key = SigningKey::OfThread(privateKeyHex);
  if (!key) return std::unexpected(key.error());
  return (*key)->Sign(event, strings);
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
  // A text that is not hex fails with the decoder's own error, unwrapped.
  if (auto bytes = hexDecode(privateKeyHex); !bytes) return std::unexpected(bytes.error());
  auto key = SigningKey::FromHex(privateKeyHex);
  if (!key) return std::unexpected(key.error());
  return hexEncode(view(key->PublicKey().data(), key->PublicKey().size()));
}

Result<SigningKey> SigningKey::FromHex(std::string_view privateKeyHex) {
  auto bytes = hexDecode(privateKeyHex);
  if (!bytes) return std::unexpected(Error::Wrap("invalid private key", bytes.error()));
  auto d = secretScalar(*bytes);
  if (!d) return std::unexpected(d.error());
  const secp256k1_context* ctx = secpContext();
  SigningKey key;
  secp256k1_xonly_pubkey publicKey;
  int parity = 0;
  if (secp256k1_keypair_create(ctx, &key.keypair_, d->data()) != 1 ||
      secp256k1_keypair_xonly_pub(ctx, &publicKey, &parity, &key.keypair_) != 1 ||
      secp256k1_xonly_pubkey_serialize(ctx, key.publicX_.data(), &publicKey) != 1) {
    return Fail("private key is out of range");
  }
  key.evenSecret_ = *d;
  if (parity != 0 && secp256k1_ec_seckey_negate(ctx, key.evenSecret_.data()) != 1) {
    return Fail("private key is out of range");
  }
  // The check of every signature rests on P = d*G: worked out again here, apart from the key
  // pair, so that a fault in either is caught before anything is signed.
  if (!evenPointIs(key.evenSecret_, key.publicX_.data())) return Fail("key pair does not check");
  return key;
}

Result<const SigningKey*> SigningKey::OfThread(std::string_view privateKeyHex) {
  struct Cache {
    std::string hex;
    std::optional<SigningKey> key;
  };
  thread_local Cache cache;
  if (cache.key && cache.hex == privateKeyHex) return &*cache.key;
  cache.key.reset();
  auto key = FromHex(privateKeyHex);
  if (!key) return std::unexpected(key.error());
  cache.hex.assign(privateKeyHex);
  cache.key = *key;
  return &*cache.key;
}

Status SigningKey::Sign(Event& event, EventStrings strings) const {
  return SignHashed(event, eventHash(event, strings));
}

Status SigningKey::SignHashed(Event& event, const Sha256Digest& hash) const {
  Signature sig;
  if (!SignDigest(hash, sig)) return Fail("signing failed: no nonce gave a valid signature");
  event.id = hexEncode(asBytes(hash));
  event.sig = hexEncode(view(sig.data(), sig.size()));
  return {};
}

bool SigningKey::SignDigest(const Sha256Digest& hash, Signature& sig) const {
  NonceState nonces;
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  params.noncefp = deterministicNonce;
  params.ndata = &nonces;
  for (int i = 0; i < kMaxSigningIterations; ++i) {
    if (secp256k1_schnorrsig_sign_custom(secpContext(), sig.data(), hash.data(), hash.size(),
                                         &keypair_, &params) == 1 &&
        Checks(sig, hash)) {
      return true;
    }
  }
  return false;
}

bool SigningKey::Checks(const Signature& sig, const Sha256Digest& hash) const {
  const unsigned char* r = sig.data();
  const unsigned char* s = sig.data() + 32;
  if (!lessThan(r, kFieldPrime) || !lessThan(s, kGroupOrder)) return false;
  const Sha256Digest e =
      taggedHash(challengeTagHash(), {view(r, 32), view(publicX_.data(), 32), asBytes(hash)});
  if (!lessThan(e.data(), kGroupOrder)) return false;  // as verifyHash: e is never reduced
  if (std::all_of(e.begin(), e.end(), [](unsigned char b) { return b == 0; })) {
    // e*d would be zero, which the scalar calls refuse: verify the usual way (never seen).
    secp256k1_xonly_pubkey publicKey;
    return secp256k1_xonly_pubkey_parse(secpContext(), &publicKey, publicX_.data()) == 1 &&
           secp256k1_schnorrsig_verify(secpContext(), sig.data(), hash.data(), hash.size(),
                                       &publicKey) == 1;
  }
  // k = s - e*d; a zero k is the point at infinity, which no signature may name.
  Bytes32 k = evenSecret_;
  if (secp256k1_ec_seckey_tweak_mul(secpContext(), k.data(), e.data()) != 1 ||
      secp256k1_ec_seckey_negate(secpContext(), k.data()) != 1 ||
      secp256k1_ec_seckey_tweak_add(secpContext(), k.data(), s) != 1) {
    return false;
  }
  return evenPointIs(k, r);
}

}  // namespace nostr
