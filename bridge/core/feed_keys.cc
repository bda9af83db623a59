#include "bridge/core/feed_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "nostr/text.h"

namespace bridge {

std::string privateKeyFromFeed(std::string_view secret, std::string_view url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Zero-length inputs still need valid pointers.
  static const unsigned char kNoKey = 0;
  const void* key = secret.empty() ? &kNoKey : static_cast<const void*>(secret.data());
  const auto* message = url.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(url.data());
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), message, url.size(), digest, &length);
  return nostr::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string entitySigningKey(const Entity& entity, std::string_view secret) {
  if (!entity.PrivateKey.empty()) return entity.PrivateKey;
  return privateKeyFromFeed(secret, entity.URL);
}

}  // namespace bridge
