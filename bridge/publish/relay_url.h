#pragma once
// A relay to publish to (PUBLISH_RELAYS): a ws:// or wss:// URL taken apart for the client that
// connects to it. Values and pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"

namespace bridge {

struct RelayUrl {
  std::string text;    // as given, the target's name in logs, metrics and relay lists
  bool tls = false;    // wss
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // "443", "80" or the one given
  std::string target;  // the path and query, "/" when none
};

inline constexpr std::size_t kMaxRelayUrlBytes = 400;

// A ws or wss URL with a host, without user information or fragment, of at most
// kMaxRelayUrlBytes.
nostr::Result<RelayUrl> parseRelayUrl(std::string_view text);

// Comma-separated relay URLs (blanks around each ignored); an empty text is none. A bad or
// repeated one is an error that names it.
nostr::Result<std::vector<RelayUrl>> parseRelayUrls(std::string_view text);

}  // namespace bridge
