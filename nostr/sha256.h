#pragma once
// SHA-256, HMAC-SHA256 and the BIP-340 tagged hash over OpenSSL, for ids and signatures.
// Stateless for callers (each thread keeps its own digest context); safe from any thread.

#include <array>
#include <initializer_list>
#include <string_view>

namespace nostr {

using Sha256Digest = std::array<unsigned char, 32>;

inline std::string_view asBytes(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// SHA-256 of the concatenation of `parts`.
Sha256Digest sha256(std::initializer_list<std::string_view> parts);
inline Sha256Digest sha256(std::string_view data) { return sha256({data}); }

// HMAC-SHA256 with a key of at most 64 bytes over the concatenation of `parts`.
Sha256Digest hmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);

// SHA-256(tagHash || tagHash || parts...), where tagHash = SHA-256(tag), as BIP-340 defines.
Sha256Digest taggedHash(const Sha256Digest& tagHash, std::initializer_list<std::string_view> parts);

}  // namespace nostr
