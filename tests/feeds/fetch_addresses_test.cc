#include "feeds/fetch_addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "feeds/curl_fetcher.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/test_fetch_engine.h"

namespace feeds {
namespace {

using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;
using ::testing::HasSubstr;

TEST(FetchAddresses, ClassifiesAddressesAsPublicUnicastOrNot) {
  struct Case {
    const char* address;
    bool isPublic;
  };
  const Case cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"2606:2800:220:1:248:1893:25c8:1946", true},
      {"2001:4860:4860::8888", true},
      // Boundaries next to refused blocks.
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"11.0.0.0", true},
      {"223.255.255.255", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"192.0.0.1", false},
      {"198.18.0.1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::127.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:93.184.216.34", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"not an address", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPublicUnicastText(c.address), c.isPublic) << c.address;
  }
}

TEST(FetchAddresses, ParsesTheSettingAndNamesTheAcceptedValues) {
  EXPECT_EQ(parseFetchAddresses("any"), FetchAddresses::kAny);
  EXPECT_EQ(parseFetchAddresses("public"), FetchAddresses::kPublic);
  for (const char* bad : {"", "Public", "private", "any "}) {
    auto parsed = parseFetchAddresses(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_THAT(parsed.error().message(), HasSubstr("\"any\" or \"public\"")) << bad;
  }
  EXPECT_FALSE(addressCheckFor(FetchAddresses::kAny));
  EXPECT_TRUE(addressCheckFor(FetchAddresses::kPublic));
}

FetchOptions publicOnly() {
  FetchOptions options;
  options.totalTimeout = std::chrono::seconds(10);
  options.allowAddress = addressCheckFor(FetchAddresses::kPublic);
  return options;
}

TEST(FetchAddresses, PublicClientRefusesEverySpellingOfLoopbackWithoutConnecting) {
  FixtureHttpServer server;
  FixtureResponse feed;
  feed.body = "<rss/>";
  server.Serve("/feed", feed);
  const std::string port = std::to_string(server.port());
  CurlFetcher fetcher(tavrin_test::testFetchEngine(), publicOnly());
  for (const std::string host : {"127.0.0.1", "127.1", "0x7f000001", "2130706433", "0177.0.0.1",
                                 "localhost", "[::1]", "[::ffff:127.0.0.1]"}) {
    auto got = fetcher.Get("http://" + host + ":" + port + "/feed");
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_THAT(got.error().message(), HasSubstr("not a public address")) << host;
    EXPECT_THAT(got.error().message(), HasSubstr("refused to connect to ")) << host;
  }
  EXPECT_EQ(server.ConnectionCount(), 0);
  // The same client without the check reaches it.
  EXPECT_TRUE(CurlFetcher(tavrin_test::testFetchEngine(), FetchOptions{})
                  .Get(server.Url("/feed"))
                  .has_value());
}

TEST(FetchAddresses, RedirectsAreCheckedOnTheAddressTheyResolveTo) {
  // Stands in for a public server: 127.0.0.1 is allowed, every other address is not.
  FetchOptions options = publicOnly();
  options.allowAddress = [](const sockaddr& address) {
    return addressText(address) == "127.0.0.1";
  };
  FixtureHttpServer server;
  const std::string port = std::to_string(server.port());
  FixtureResponse redirect;
  redirect.status = 302;
  redirect.headers.emplace_back("Location", "http://127.0.0.2:" + port + "/inside");
  server.Serve("/outside", redirect);
  FixtureResponse inside;
  inside.body = "secret";
  server.Serve("/inside", inside);

  auto got = CurlFetcher(tavrin_test::testFetchEngine(), options).Get(server.Url("/outside"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "refused to connect to 127.0.0.2: not a public address "
            "(FETCH_ADDRESSES=any allows it)");
  EXPECT_EQ(server.RequestCount("/outside"), 1);
  EXPECT_EQ(server.RequestCount("/inside"), 0);
}

}  // namespace
}  // namespace feeds
