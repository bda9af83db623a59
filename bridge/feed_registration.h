#pragma once
// Registering a feed: what "/create" and the JSON API share. Finds the feed behind what the
// visitor gave (discovery), checks that it downloads and parses, derives its key, stores the
// registry record and gives the feed its NIP-05 name. Blocks on the network; safe from any
// thread.

#include <expected>
#include <string>
#include <string_view>

namespace bridge {

class Relay;

struct Registration {
  std::string url;     // the feed URL discovery found
  std::string pubkey;  // 64 hex digits, the registry key
};

struct RegistrationFailure {
  // kUnavailable: the registry's storage is out of reach for now; worth trying again.
  // kTooLong: the given or the discovered URL is longer than 8192 bytes.
  enum class Kind { kNoFeed, kBadFeed, kBadKey, kStore, kUnavailable, kTooLong };
  Kind kind;
  // The registration page's answer text ("couldn't find a feed url", "bad feed: ...").
  std::string message;
  std::string feedUrl;  // set from kBadFeed on
};

std::expected<Registration, RegistrationFailure> registerFeed(Relay& relay,
                                                              std::string_view given);

}  // namespace bridge
