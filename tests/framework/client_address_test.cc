// Which address a request counts by: the trusted-proxy list as written, and the forwarded
// address taken only from a trusted peer, from the right.

#include "framework/client_address.h"

#include <gtest/gtest.h>

namespace quobin {
namespace {

TEST(TrustedProxies, AddressesAndRangesOfBothFamilies) {
  auto trusted = TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8 fd00::/8,::1 192.168.1.128/25");
  ASSERT_TRUE(trusted) << trusted.error().message();
  struct Case {
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"192.168.1.128", true},
      {"192.168.1.255", true},
      {"192.168.1.127", false},
      {"::1", true},
      {"[::1]", true},
      {"::2", false},
      {"fd12:3456::1", true},
      {"fe00::1", false},
      {"::ffff:127.0.0.1", true},  // IPv4-mapped: the IPv4 address
      {"::ffff:10.1.2.3", true},
      {"::127.0.0.1", false},  // IPv4-compatible is another address
      {"localhost", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted->Contains(c.address), c.contained) << c.address;
  EXPECT_EQ(trusted->text(), "127.0.0.1,10.0.0.0/8,fd00::/8,::1,192.168.1.128/25");
}

TEST(TrustedProxies, PrefixLengthsAtTheirBounds) {
  struct Case {
    const char* list;
    const char* address;  // checked when the list is accepted
    bool contained;
  };
  const Case accepted[] = {
      {"0.0.0.0/0", "203.0.113.9", true},     {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},          {"::/0", "203.0.113.9", true},  // mapped IPv4 too
      {"10.1.2.3/32", "10.1.2.3", true},      {"10.1.2.3/32", "10.1.2.4", false},
      {"2001:db8::/128", "2001:db8::", true}, {"2001:db8::/127", "2001:db8::1", true},
  };
  for (const Case& c : accepted) {
    auto trusted = TrustedProxies::Parse(c.list);
    ASSERT_TRUE(trusted) << c.list << ": " << trusted.error().message();
    EXPECT_EQ(trusted->Contains(c.address), c.contained) << c.list << " " << c.address;
  }
  for (const char* refused : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x",
                              "10.0.0/8", "example.com", "fe80::1%eth0", "1.2.3.4/8/8", "*"}) {
    auto trusted = TrustedProxies::Parse(refused);
    EXPECT_FALSE(trusted) << refused;
    if (!trusted) {
      EXPECT_NE(trusted.error().message().find(refused), std::string::npos);
    }
  }
  auto empty = TrustedProxies::Parse(" , ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ClientAddress, ForwardedAddressOnlyFromATrustedPeerReadFromTheRight) {
  auto trusted = TrustedProxies::Parse("127.0.0.1,10.0.0.0/8");
  ASSERT_TRUE(trusted);
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // X-Forwarded-For lines
    const char* client;
  };
  const Case cases[] = {
      {"127.0.0.2", {"198.51.100.7"}, "127.0.0.2"},  // untrusted peer: its header is a claim
      {"127.0.0.1", {}, "127.0.0.1"},                // a trusted peer that forwards nobody
      {"127.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.1", {" 198.51.100.7 , 203.0.113.5 "}, "203.0.113.5"},  // the hop nginx added
      {"127.0.0.1", {"198.51.100.7, 10.1.1.1"}, "198.51.100.7"},      // through two trusted proxies
      {"127.0.0.1", {"198.51.100.7", "203.0.113.5"}, "203.0.113.5"},  // several lines in order
      {"127.0.0.1", {"10.2.2.2, 10.1.1.1"}, "10.2.2.2"},  // every hop trusted: the left-most
      {"127.0.0.1", {"garbage, 10.1.1.1"}, "10.1.1.1"},   // no address: trust ends there
      {"127.0.0.1", {"198.51.100.7, unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"::ffff:198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.1", {"[2001:DB8::0:1]"}, "2001:db8::1"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    for (const char* line : c.forwarded) request.headers.emplace_back("X-Forwarded-For", line);
    EXPECT_EQ(clientAddress(c.peer, request, *trusted), c.client) << c.peer;
  }
  HttpRequest forged;
  forged.headers.emplace_back("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(clientAddress("127.0.0.1", forged, TrustedProxies()), "127.0.0.1");
}

TEST(ClientAddress, CanonicalFormCountsOneAddressOnce) {
  EXPECT_EQ(canonicalAddress("::ffff:127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(canonicalAddress("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(canonicalAddress("0:0:0:0:0:0:0:1"), "::1");
  EXPECT_EQ(canonicalAddress("[FD00::AB]"), "fd00::ab");
  EXPECT_EQ(canonicalAddress("not an address"), "");
}

}  // namespace
}  // namespace quobin
