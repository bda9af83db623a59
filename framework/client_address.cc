#include "framework/client_address.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>

namespace quobin {
namespace {

namespace ip = boost::asio::ip;

// The address with an IPv4-mapped IPv6 address turned into its IPv4 address.
std::optional<ip::address> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // A zone ("fe80::1%eth0") names an interface, not a client.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  ip::address address = ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::array<std::uint8_t, 16> bytesOf(const ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
}

bool startsWith(const std::array<std::uint8_t, 16>& bytes,
                const std::array<std::uint8_t, 16>& prefix, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

nostr::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies trusted;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    const std::string_view entry = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    if (entry.empty()) continue;
    auto refuse = [&] {
      return nostr::Fail("TRUSTED_PROXIES: \"" + std::string(entry) +
                         "\" is no IP address or CIDR range");
    };
    const std::size_t slash = entry.find('/');
    auto address = parseAddress(entry.substr(0, slash));
    if (!address) return refuse();
    const int width = address->is_v4() ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || error != std::errc() || at != digits.data() + digits.size() ||
          prefix < 0 || prefix > width) {
        return refuse();
      }
    }
    trusted.ranges_.push_back(Range{bytesOf(*address), prefix + (128 - width)});
    if (!trusted.text_.empty()) trusted.text_ += ',';
    trusted.text_ += entry;
  }
  return trusted;
}

bool TrustedProxies::Contains(std::string_view text) const {
  if (ranges_.empty()) return false;
  auto address = parseAddress(text);
  if (!address) return false;
  const auto bytes = bytesOf(*address);
  for (const Range& range : ranges_) {
    if (startsWith(bytes, range.bytes, range.prefix)) return true;
  }
  return false;
}

std::string canonicalAddress(std::string_view text) {
  auto address = parseAddress(text);
  return address ? address->to_string() : std::string();
}

std::string clientAddress(std::string_view peer, const HttpRequest& request,
                          const TrustedProxies& trusted) {
  if (!trusted.Contains(peer)) return std::string(peer);
  // Every X-Forwarded-For line, as one list in order; read from its right end.
  std::vector<std::string_view> hops;
  for (std::string_view value : request.HeaderValues("X-Forwarded-For")) {
    while (!value.empty()) {
      const std::size_t comma = std::min(value.find(','), value.size());
      hops.push_back(trimmed(value.substr(0, comma)));
      value.remove_prefix(std::min(comma + 1, value.size()));
    }
  }
  // When every hop is trusted, the left-most is the client (one inside the trusted ranges).
  std::string last(peer);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    std::string address = canonicalAddress(*hop);
    // A hop that is no address ends the trust: what lies left of it is unchecked.
    if (address.empty()) break;
    if (!trusted.Contains(address)) return address;
    last = std::move(address);
  }
  return last;
}

}  // namespace quobin
