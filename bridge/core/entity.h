#pragma once
// Entity: one record of the feed registry, and its stored JSON form
// {"PrivateKey":"...","URL":"..."}. Plain values and stateless functions; safe from any thread.

#include <string>
#include <string_view>

#include "nostr/error.h"

namespace bridge {

struct Entity {
  // Empty in every record this system writes; when set, the feed's private key (64 hex digits).
  std::string PrivateKey;
  // The feed URL as discovery found it, unchanged.
  std::string URL;

  friend bool operator==(const Entity&, const Entity&) = default;
};

// The stored form: both members in this order, strings with <, > and & as \u escapes.
std::string encodeEntity(const Entity& entity);

// Reads a stored value. Every JSON escape is decoded, other members are ignored and a missing
// member reads as empty; anything but an object whose two members (when present) are strings
// is an error.
nostr::Result<Entity> decodeEntity(std::string_view json);

}  // namespace bridge
