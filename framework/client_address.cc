#include "framework/client_address.h"

#include <boost/asio/ip/address.hpp>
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
    // An address may stand in brackets ("[::1]", "[::1]/128").
    const std::size_t slash = entry.find('/');
    const std::string address = canonicalAddress(entry.substr(0, slash));
    if (address.empty()) return refuse();
    auto range = parseAddressRange(
        slash == std::string_view::npos ? address : address + std::string(entry.substr(slash)));
    if (!range) return refuse();
    trusted.ranges_.push_back(*range);
    if (!trusted.text_.empty()) trusted.text_ += ',';
    trusted.text_ += entry;
  }
  return trusted;
}

bool TrustedProxies::Contains(std::string_view text) const {
  if (ranges_.empty()) return false;
  const std::string address = canonicalAddress(text);
  if (address.empty()) return false;
  for (const AddressRange& range : ranges_) {
    if (range.Contains(address)) return true;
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
