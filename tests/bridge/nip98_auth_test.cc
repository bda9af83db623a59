#include "bridge/web/nip98_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nostr/nip19.h"
#include "tests/support/nip98_token.h"

namespace bridge {
namespace {

constexpr char kAdminKey[] = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr char kOtherKey[] = "0000000000000000000000000000000000000000000000000000000000000005";
constexpr char kUrl[] = "https://relay.example/";
constexpr char kBody[] = R"({"method":"supportedmethods","params":[]})";
constexpr int64_t kNow = 1'700'000'000;

AdminKeys admins() { return {*nostr::publicKeyOf(kAdminKey)}; }

bridge_test::TokenParts goodParts() {
  return {.privateKey = kAdminKey, .url = kUrl, .body = kBody, .createdAt = kNow};
}

nostr::Result<std::string> check(const std::string& header) {
  return checkNip98(AuthorisedRequest{.authorization = header,
                                      .method = "POST",
                                      .urls = {kUrl, "https://relay.example"},
                                      .body = kBody,
                                      .now = kNow},
                    admins());
}

TEST(Nip98Auth, OnlyAnAdminsFreshSignedEventForThisRequestAuthorises) {
  struct Case {
    const char* name;
    std::function<std::string()> header;
    const char* failure;  // nullptr: authorised
  };
  const auto with = [](std::function<void(bridge_test::TokenParts&)> change) {
    return [change] {
      auto parts = goodParts();
      change(parts);
      return bridge_test::authorisationHeader(parts);
    };
  };
  const Case cases[] = {
      {"good", with([](auto&) {}), nullptr},
      {"good, 59 s old", with([](auto& p) { p.createdAt = kNow - 59; }), nullptr},
      {"no header", [] { return std::string(); }, "missing Authorization"},
      {"other scheme", [] { return std::string("Bearer abc"); }, "Nostr scheme"},
      {"not base64", [] { return std::string("Nostr ***"); }, "not base64"},
      {"not an event", [] { return "Nostr " + bridge_test::base64("[1,2]"); }, "not an event"},
      {"oversized token", [] { return "Nostr " + std::string(64 * 1024, 'A'); }, "not base64"},
      {"wrong kind", with([](auto& p) { p.kind = 1; }), "kind 27235"},
      {"wrong u", with([](auto& p) { p.url = "https://other.example/"; }), "u tag"},
      {"wrong method", with([](auto& p) { p.method = "GET"; }), "method tag"},
      {"wrong payload", with([](auto& p) { p.body = "{}"; }), "payload tag"},
      {"no payload", with([](auto& p) { p.body.clear(); }), "payload tag"},
      {"stale", with([](auto& p) { p.createdAt = kNow - 61; }), "last minute"},
      {"from the future", with([](auto& p) { p.createdAt = kNow + 61; }), "last minute"},
      {"not an admin", with([](auto& p) { p.privateKey = kOtherKey; }), "not an admin"},
      {"bad signature",
       [] {
         auto event = bridge_test::authorisationEvent(goodParts());
         event.sig[0] = event.sig[0] == '0' ? '1' : '0';
         return bridge_test::authorisationHeader(event);
       },
       "signature"},
      {"edited after signing",
       [] {
         auto event = bridge_test::authorisationEvent(goodParts());
         event.created_at = nostr::Timestamp::FromUnix(kNow - 1);
         return bridge_test::authorisationHeader(event);
       },
       "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(c.header());
    if (c.failure == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *nostr::publicKeyOf(kAdminKey));
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find(c.failure), std::string::npos)
          << result.error().message();
    }
  }
}

TEST(Nip98Auth, AdminKeysAreHexOrNpubAndABadOneIsNamed) {
  const std::string hex = *nostr::publicKeyOf(kAdminKey);
  const std::string npub = *nostr::npubEncode(*nostr::publicKeyOf(kOtherKey));
  auto keys = parseAdminKeys(" " + hex + " , " + npub);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (AdminKeys{hex, *nostr::publicKeyOf(kOtherKey)}));
  for (const char* bad : {"", "abc", "npub1notakey", "a,,b", "zz" /* not hex */}) {
    SCOPED_TRACE(bad);
    auto parsed = parseAdminKeys(bad);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find("ADMIN_PUBKEYS"), std::string::npos);
  }
}

}  // namespace
}  // namespace bridge
