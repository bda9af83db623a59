#pragma once
// The relay's public address (PUBLIC_URL): where visitors reach the page behind a proxy, and its
// WebSocket form, which is the relay hint handed to Nostr clients. Values; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "nostr/error.h"

namespace bridge {

struct PublicUrl {
  std::string http;  // "https://relay.example.com" or "http://host:8080/base", no trailing slash
  std::string ws;    // the same with ws:// or wss://
};

// An absolute http or https URL with a host and neither query, fragment nor user information.
nostr::Result<PublicUrl> parsePublicUrl(std::string_view text);

struct ServedAddresses {
  std::string page;   // "http://localhost:7447/"
  std::string relay;  // "ws://localhost:7447/"
};

// PUBLIC_URL's addresses when it is set, else those of the bound listen address ("host:port",
// "[v6]:port"), with a wildcard host shown as localhost.
ServedAddresses servedAddresses(const std::optional<PublicUrl>& publicUrl,
                                std::string_view listenAddr);

}  // namespace bridge
