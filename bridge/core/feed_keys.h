#pragma once
// The derivation of a feed's key pair from the configured secret and the feed URL.
// Stateless functions and the immutable FeedKeys; safe from any thread. The secret never
// appears in a result or error.

#include <string>
#include <string_view>
#include <utility>

#include "bridge/core/entity.h"

namespace bridge {

// HMAC-SHA256 with the secret's bytes as key and the URL's bytes as message, as 64 lowercase
// hex digits. The URL is used unchanged: no normalisation of case, slashes or escapes.
std::string privateKeyFromFeed(std::string_view secret, std::string_view url);

// The key that signs a record's events: its own PrivateKey when set, else the derived one.
std::string entitySigningKey(const Entity& entity, std::string_view secret);

// The one holder of SECRET: every key the bridge derives goes through it.
class FeedKeys {
 public:
  explicit FeedKeys(std::string secret) : secret_(std::move(secret)) {}

  std::string PrivateKey(std::string_view url) const { return privateKeyFromFeed(secret_, url); }
  std::string SigningKey(const Entity& entity) const { return entitySigningKey(entity, secret_); }

 private:
  const std::string secret_;
};

}  // namespace bridge
