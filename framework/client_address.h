#pragma once
// Which address a request comes from, for the bounds kept per address. The peer's own address,
// unless the peer is a proxy the operator trusts (TRUSTED_PROXIES): then the right-most entry of
// X-Forwarded-For that is not itself a trusted proxy, the last hop no trusted proxy could have
// written. Entries to its left are the client's own claims and are never used.
//
// Addresses are compared and counted in one text form: an IPv4-mapped IPv6 address
// (::ffff:192.0.2.1) is its IPv4 address, IPv6 is in its shortest form without brackets.

#include <string>
#include <string_view>
#include <vector>

#include "framework/address_range.h"
#include "framework/http.h"
#include "nostr/error.h"

namespace quobin {

// A set of addresses and CIDR ranges ("127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8").
class TrustedProxies {
 public:
  // A list separated by commas or blanks; an empty list trusts nobody. An error names the entry.
  static nostr::Result<TrustedProxies> Parse(std::string_view list);

  bool Contains(std::string_view address) const;
  bool empty() const { return ranges_.empty(); }
  // The entries as given, separated by commas, for the start-up line.
  const std::string& text() const { return text_; }

 private:
  std::vector<AddressRange> ranges_;
  std::string text_;
};

// `address` in the form the bounds count it by; "" when it is no IP address.
std::string canonicalAddress(std::string_view address);

// The address `request` is counted by, given its peer's (already canonical) address.
std::string clientAddress(std::string_view peer, const HttpRequest& request,
                          const TrustedProxies& trusted);

}  // namespace quobin
