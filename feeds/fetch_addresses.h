#pragma once
// Which addresses the feed and discovery clients may connect to. A public relay fetches URLs
// that strangers give it; with `kPublic` every connection, redirects included, is checked on
// the address it resolved to, so no spelling of an internal host ("127.1", "0x7f000001",
// "localhost", a redirect) reaches one. Plain values and pure functions; safe from any thread.

#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>

#include "nostr/error.h"

namespace feeds {

enum class FetchAddresses {
  kAny,     // every address, as a private relay wants
  kPublic,  // public unicast addresses only
};

// Whether a connection may be opened to an address; empty: to any.
using AddressCheck = std::function<bool(const sockaddr& address)>;

// The check that `policy` asks for: none for kAny, isPublicUnicast for kPublic.
AddressCheck addressCheckFor(FetchAddresses policy);

// "any" or "public"; anything else is an error that names the accepted values.
nostr::Result<FetchAddresses> parseFetchAddresses(std::string_view text);

// False for loopback, private, link-local, shared (CGNAT), multicast, broadcast, reserved,
// unspecified, IPv4-mapped and IPv6 unique-local addresses, and for any family but IPv4/IPv6.
bool isPublicUnicast(const sockaddr& address);

// The address in `text` (an IPv4 or IPv6 literal) classified as above; false when it is none.
bool isPublicUnicastText(std::string_view text);

// The numeric form of `address` for an error text ("127.0.0.1", "::1").
std::string addressText(const sockaddr& address);

}  // namespace feeds
