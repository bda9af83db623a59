/*
 * Decides whether a connection may go to an address by comparing its bytes, in network order, with
 * tables of refused prefixes. A policy word is parsed into a FetchAddresses value, which
 * addressCheckFor turns into an empty function or into isPublicUnicast. That function picks the
 * table by address family, and the text form is parsed into a sockaddr so that it ends in the same
 * test. An address matching no row counts as public, so refusing a further range takes only a new
 * row.
 */
#include "feeds/fetch_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace feeds {
namespace {

// A prefix in network byte order. Bytes left out of an initializer are zero, and for IPv4 `bits`
// must not exceed 32, because callers then pass only four bytes.
struct Block {
  std::array<uint8_t, 16> prefix;
  int bits;
};

bool inBlock(const uint8_t* address, const Block& block) {
  int whole = block.bits / 8;
  if (std::memcmp(address, block.prefix.data(), static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  int rest = block.bits % 8;
  // Also keeps a full-length prefix from reading one byte past the address.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (block.prefix[static_cast<std::size_t>(whole)] & mask);
}

// Blocks that are not public unicast. IPv4 ones hold the four bytes first.
constexpr Block kIpv4Refused[] = {
    {{0}, 8},           // "this network", 0.0.0.0 among them
    {{10}, 8},          // private
    {{100, 64}, 10},    // shared address space (carrier-grade NAT)
    {{127}, 8},         // loopback
    {{169, 254}, 16},   // link-local
    {{172, 16}, 12},    // private
    {{192, 0, 0}, 24},  // protocol assignments
    {{192, 168}, 16},   // private
    {{198, 18}, 15},    // benchmarking
    {{224}, 4},         // multicast
    {{240}, 4},         // reserved, broadcast among them
};
constexpr Block kIpv6Refused[] = {
    {{}, 96},                                          // unspecified, loopback, IPv4-compatible
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},  // IPv4-mapped
    {{0xfc}, 7},                                       // unique-local
    {{0xfe, 0x80}, 10},                                // link-local
    {{0xfe, 0xc0}, 10},                                // site-local (deprecated)
    {{0xff}, 8},                                       // multicast
};

template <std::size_t N>
bool inAny(const uint8_t* address, const Block (&blocks)[N]) {
  for (const Block& block : blocks) {
    if (inBlock(address, block)) return true;
  }
  return false;
}

}  // namespace

nostr::Result<FetchAddresses> parseFetchAddresses(std::string_view text) {
  if (text == "any") return FetchAddresses::kAny;
  if (text == "public") return FetchAddresses::kPublic;
  return nostr::Fail("FETCH_ADDRESSES must be \"any\" or \"public\", not \"" + std::string(text) +
                     "\"");
}

AddressCheck addressCheckFor(FetchAddresses policy) {
  if (policy == FetchAddresses::kPublic) return isPublicUnicast;
  // An empty std::function throws when called, so callers must test it first.
  return {};
}

bool isPublicUnicast(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in v4;
    // Copying avoids alignment and aliasing trouble. The caller's storage must be as large as its
    // family's structure, since sockaddr_in6 is longer than sockaddr.
    std::memcpy(&v4, &address, sizeof v4);
    uint8_t bytes[4];
    std::memcpy(bytes, &v4.sin_addr, sizeof bytes);
    return !inAny(bytes, kIpv4Refused);
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    return !inAny(v6.sin6_addr.s6_addr, kIpv6Refused);
  }
  return false;
}

bool isPublicUnicastText(std::string_view text) {
  std::string literal(text);
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton takes only full dotted-decimal IPv4, so "127.1" and host names fail both attempts
  // and give false.
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return false;
  }
  return isPublicUnicast(*reinterpret_cast<const sockaddr*>(&storage));
}

std::string addressText(const sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace feeds
