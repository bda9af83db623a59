#include "bridge/core/secret_fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "nostr/text.h"

namespace bridge {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// About 5 ms of one core at start; a guess tested against the record costs as much.
constexpr int kIterations = 20'000;
// The most iterations a stored record may ask for, so that a damaged one cannot stall a start.
constexpr int kMostIterations = 1'000'000;
constexpr size_t kDigestSize = 32;
constexpr size_t kSaltSize = 16;

std::string derive(std::string_view secret, std::string_view salt, int iterations) {
  unsigned char digest[kDigestSize];
  static const char kNothing = 0;  // zero-length inputs still need valid pointers
  PKCS5_PBKDF2_HMAC(secret.empty() ? &kNothing : secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(salt.empty() ? &kNothing : salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof digest, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string record(int iterations, std::string_view salt, std::string_view digest) {
  return std::string(kScheme) + ":" + std::to_string(iterations) + ":" + nostr::hexEncode(salt) +
         ":" + nostr::hexEncode(digest);
}

// The next field of `text` up to ':' (or its end), taken off the front.
std::string_view field(std::string_view& text) {
  const size_t colon = text.find(':');
  const std::string_view taken = text.substr(0, colon);
  text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
  return taken;
}

}  // namespace

std::string secretFingerprint(std::string_view secret, std::string_view salt) {
  return record(kIterations, salt, derive(secret, salt, kIterations));
}

std::string makeSecretFingerprint(std::string_view secret) {
  unsigned char salt[kSaltSize];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    // Without randomness the fixed salt still hides the secret; only tables across stores gain.
    return secretFingerprint(secret, "tavrin");
  }
  return secretFingerprint(secret,
                           std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
}

FingerprintMatch matchSecretFingerprint(std::string_view text, std::string_view secret) {
  std::string_view rest = text;
  const std::string_view scheme = field(rest);
  const std::string_view iterationText = field(rest);
  const auto salt = nostr::hexDecode(field(rest));
  const auto digest = nostr::hexDecode(rest);
  int iterations = 0;
  auto [end, error] = std::from_chars(iterationText.data(),
                                      iterationText.data() + iterationText.size(), iterations);
  if (scheme != kScheme || error != std::errc() ||
      end != iterationText.data() + iterationText.size() || iterations < 1 ||
      iterations > kMostIterations || !salt || !digest || digest->size() != kDigestSize) {
    return FingerprintMatch::kUnreadable;
  }
  const std::string derived = derive(secret, *salt, iterations);
  return CRYPTO_memcmp(derived.data(), digest->data(), kDigestSize) == 0 ? FingerprintMatch::kSame
                                                                         : FingerprintMatch::kOther;
}

}  // namespace bridge
