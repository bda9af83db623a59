// The NIP-11 document from the RELAY_* settings: today's bytes when none is set in the classic
// mode, a full document (what was set, the NIPs spoken, the version, the limits) otherwise;
// bad values end start-up naming the variable.
#include "bridge/app/relay_information.h"

#include <gtest/gtest.h>

#include <map>

#include "bridge/app/program_settings.h"
#include "framework/nip11.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"

namespace bridge {
namespace {

constexpr char kPubkey[] = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
constexpr char kNpub[] = "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
constexpr char kLimits[] = R"("limitation":{"max_message_length":512000,"auth_required":false,)"
                           R"("payment_required":false,"restricted_writes":true}})"
                           "\n";

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::string documentOf(const std::map<std::string, std::string>& env) {
  auto settings = readSettings(table(env));
  if (!settings) return "error: " + settings.error().message();
  return quobin::encodeInformationDocument(
      informationDocument(settings->relayInformation,
                          EventPolicy::Of(settings->eventMode, settings->articles),
                          "quobin-feedwick"));
}

TEST(RelayInformation, DocumentTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string json;
  } cases[] = {
      {"nothing set: today's bytes",
       {},
       R"({"name":"quobin-feedwick","description":"relay powered by the quobin framework",)"
       R"("pubkey":"~","contact":"~","supported_nips":[9,15,16],)"
       R"("software":"https://github.com/tavrin-relay/tavrin","version":"~"})"
       "\n"},
      {"nip01 mode alone: full, unset members left out",
       {{"EVENT_MODE", "nip01"}},
       R"({"name":"quobin-feedwick","description":"RSS, Atom and JSON feeds as Nostr profiles",)"
       R"("supported_nips":[1,5,11,19,48],"software":"https://github.com/tavrin-relay/tavrin",)"
       R"("version":"1.0",)" +
           std::string(kLimits)},
      {"nip01 with articles: long-form content too",
       {{"EVENT_MODE", "nip01"}, {"ARTICLES", "on"}},
       R"({"name":"quobin-feedwick","description":"RSS, Atom and JSON feeds as Nostr profiles",)"
       R"("supported_nips":[1,5,11,19,23,48],"software":"https://github.com/tavrin-relay/tavrin",)"
       R"("version":"1.0",)" +
           std::string(kLimits)},
      {"everything set, the key as an npub",
       {{"RELAY_NAME", "Feeds & more"},
        {"RELAY_DESCRIPTION", "Blogs as <profiles>"},
        {"RELAY_PUBKEY", kNpub},
        {"RELAY_CONTACT", "mailto:ops@relay.example"},
        {"RELAY_ICON", "https://relay.example/icon.png"}},
       R"({"name":"Feeds \u0026 more","description":"Blogs as \u003cprofiles\u003e",)"
       R"("pubkey":")" +
           std::string(kPubkey) +
           R"(","contact":"mailto:ops@relay.example","icon":"https://relay.example/icon.png",)"
           R"("supported_nips":[1,5,11,19],"software":"https://github.com/tavrin-relay/tavrin",)"
           R"("version":"1.0",)" +
           kLimits},
      {"one setting makes it full; hex in capitals is kept in lowercase",
       {{"RELAY_PUBKEY", "3BF0C63FCB93463407AF97A5E5EE64FA883D107EF9E558472C4EB9AAAEFA459D"}},
       R"({"name":"quobin-feedwick","description":"RSS, Atom and JSON feeds as Nostr profiles",)"
       R"("pubkey":")" +
           std::string(kPubkey) +
           R"(","supported_nips":[1,5,11,19],"software":"https://github.com/tavrin-relay/tavrin",)"
           R"("version":"1.0",)" +
           kLimits},
  };
  for (const Case& c : cases) EXPECT_EQ(documentOf(c.env), c.json) << c.name;
}

TEST(RelayInformation, BadValuesNameTheVariable) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"RELAY_PUBKEY", "3bf0c63f"}}, "RELAY_PUBKEY must be a public key of 64 hex digits"},
      {{{"RELAY_PUBKEY", std::string(kPubkey) + "0"}}, "RELAY_PUBKEY must be"},
      {{{"RELAY_PUBKEY", std::string(63, 'a') + "g"}}, "RELAY_PUBKEY must be"},
      {{{"RELAY_PUBKEY", "npub1qqqq"}}, "RELAY_PUBKEY is not a valid npub"},
      {{{"RELAY_PUBKEY", "nsec180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6"}},
       "RELAY_PUBKEY must be"},
      {{{"RELAY_PUBKEY", ""}}, "RELAY_PUBKEY must be"},
      {{{"RELAY_NAME", ""}}, "RELAY_NAME must not be empty"},
      {{{"RELAY_DESCRIPTION", ""}}, "RELAY_DESCRIPTION must not be empty"},
      {{{"RELAY_CONTACT", ""}}, "RELAY_CONTACT must not be empty"},
      {{{"RELAY_ICON", "icon.png"}}, "RELAY_ICON must be an http:// or https:// URL"},
      {{{"RELAY_ICON", "javascript:alert(1)"}}, "RELAY_ICON must be"},
      {{{"RELAY_ICON", ""}}, "RELAY_ICON must not be empty"},
  };
  for (const auto& [env, error] : cases) {
    auto settings = readSettings(table(env));
    ASSERT_FALSE(settings) << env.begin()->second;
    EXPECT_TRUE(settings.error().message().starts_with(error)) << settings.error().message();
  }
}

TEST(RelayInformation, TheProgramServesTodaysBytesOrTheSettingsAndRefusesABadKey) {
  bridge_test::TempDir dir;
  const std::map<std::string, std::string> base = {
      {"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", "nip11"}};
  {
    bridge_test::TavrinProcess plain(dir.path().string(), base);
    const int port = plain.Port();
    ASSERT_GT(port, 0) << plain.allOutput();
    EXPECT_EQ(
        bridge_test::httpRequest(port, "GET", "/", "", "Accept: application/nostr+json\r\n").body,
        documentOf({}));
  }
  auto env = base;
  env["RELAY_NAME"] = "Feeds";
  env["RELAY_PUBKEY"] = kNpub;
  {
    bridge_test::TavrinProcess tavrin(dir.path().string(), env);
    const int port = tavrin.Port();
    ASSERT_GT(port, 0) << tavrin.allOutput();
    auto answer =
        bridge_test::httpRequest(port, "GET", "/", "", "Accept: application/nostr+json\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    EXPECT_TRUE(answer.body.starts_with(R"({"name":"Feeds","description":"RSS, Atom and JSON )"
                                        R"(feeds as Nostr profiles","pubkey":")" +
                                        std::string(kPubkey) + "\","))
        << answer.body;
    EXPECT_TRUE(answer.body.ends_with(kLimits)) << answer.body;
  }
  env["RELAY_PUBKEY"] = "not-a-key";
  bridge_test::TavrinProcess refused(dir.path().string(), env);
  EXPECT_EQ(refused.WaitForExit(), 1) << refused.allOutput();
  EXPECT_NE(refused.allOutput().find("server terminated: RELAY_PUBKEY must be"), std::string::npos)
      << refused.allOutput();
}

}  // namespace
}  // namespace bridge
