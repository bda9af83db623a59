#include "framework/address_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quobin {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address.
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

std::optional<Address> parseAddress(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  Address address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(address.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
    std::memset(address.bytes.data() + 4, 0, 12);
    return address;
  }
  address.v6 = true;
  return address;
}

bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

bool AddressRange::Contains(std::string_view address) const {
  auto parsed = parseAddress(address);
  if (!parsed) return false;
  if (parsed->v6 == v6) return samePrefix(parsed->bytes, bytes, prefix);
  if (!v6) return false;
  // An IPv6 range holds the IPv4 addresses whose mapped form (::ffff:a.b.c.d) it holds.
  std::memmove(parsed->bytes.data() + 12, parsed->bytes.data(), 4);
  std::memcpy(parsed->bytes.data(), kMapped, sizeof kMapped);
  return samePrefix(parsed->bytes, bytes, prefix);
}

std::string AddressRange::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  std::string out(text);
  if (prefix != (v6 ? 128 : 32)) out += "/" + std::to_string(prefix);
  return out;
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  AddressRange range{.v6 = address->v6, .bytes = address->bytes, .prefix = address->v6 ? 128 : 32};
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        prefix < 0 || prefix > range.prefix) {
      return std::nullopt;
    }
    range.prefix = prefix;
  }
  // Clear the bits past the prefix, so that one range has one written form.
  for (int bit = range.prefix; bit < 128; ++bit) {
    range.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return range;
}

}  // namespace quobin
