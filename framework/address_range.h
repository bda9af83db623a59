#pragma once
// An IP address or CIDR range ("203.0.113.7", "203.0.113.0/24", "2001:db8::/32") and whether a
// client address falls in it: the trusted proxies and the operator's blocked ranges. Values;
// safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quobin {

struct AddressRange {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the network, bits past the prefix cleared
  int prefix = 0;                   // 0..32 (IPv4) or 0..128 (IPv6)

  // True when `address` (an IPv4 or IPv6 literal, as HttpRequest::clientAddress holds it) is in
  // the range; an IPv4-mapped IPv6 address counts as its IPv4 address, and an IPv4 address is
  // in an IPv6 range that holds its mapped form.
  bool Contains(std::string_view address) const;
  // The normal written form: the network and, unless it is one address, "/prefix".
  std::string Text() const;
};

// nullopt when `text` is not an address or a range.
std::optional<AddressRange> parseAddressRange(std::string_view text);

}  // namespace quobin
