#include "nostr/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace nostr {
namespace {

const EVP_MD* sha256Algorithm() {
  // Fetched once: looking the algorithm up by name on every call costs more than short hashes.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// Digest failures mean memory exhaustion or a broken OpenSSL install; there is no sound way on.
void check(int ok) {
  if (ok != 1) std::abort();
}

// SHA-256 of first || second || parts.
Sha256Digest hashParts(std::string_view first, std::string_view second,
                       std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = threadContext();
  check(ctx != nullptr && sha256Algorithm() != nullptr);
  check(EVP_DigestInit_ex2(ctx, sha256Algorithm(), nullptr));
  check(EVP_DigestUpdate(ctx, first.data(), first.size()));
  check(EVP_DigestUpdate(ctx, second.data(), second.size()));
  for (std::string_view part : parts) check(EVP_DigestUpdate(ctx, part.data(), part.size()));
  Sha256Digest digest;
  check(EVP_DigestFinal_ex(ctx, digest.data(), nullptr));
  return digest;
}

}  // namespace

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  return hashParts({}, {}, parts);
}

Sha256Digest hmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  constexpr std::size_t kBlock = 64;
  char inner[kBlock];
  char outer[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char k = i < key.size() ? key[i] : 0;
    inner[i] = static_cast<char>(k ^ 0x36);
    outer[i] = static_cast<char>(k ^ 0x5c);
  }
  const Sha256Digest innerDigest = hashParts(std::string_view(inner, kBlock), {}, parts);
  return hashParts(std::string_view(outer, kBlock), asBytes(innerDigest), {});
}

Sha256Digest taggedHash(const Sha256Digest& tagHash,
                        std::initializer_list<std::string_view> parts) {
  return hashParts(asBytes(tagHash), asBytes(tagHash), parts);
}

}  // namespace nostr
