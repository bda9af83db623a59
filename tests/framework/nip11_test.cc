// The relay information document: its exact bytes and the Informationer replacement.

#include "framework/nip11.h"

#include <gtest/gtest.h>

#include "tests/support/test_relay.h"

namespace quobin {
namespace {

TEST(InformationDocument, EncodingTable) {
  struct Case {
    std::string name;
    RelayInformationDocument document;
    std::string json;
  } cases[] = {
      {"default", defaultInformationDocument("quobin-feedwick"),
       R"({"name":"quobin-feedwick","description":"relay powered by the quobin framework",)"
       R"("pubkey":"~","contact":"~","supported_nips":[9,15,16],)"
       R"("software":"https://github.com/tavrin-relay/tavrin","version":"~"})"
       "\n"},
      {"empty and null", RelayInformationDocument{},
       R"({"name":"","description":"","pubkey":"","contact":"","supported_nips":null,)"
       R"("software":"","version":""})"
       "\n"},
      {"escaping and empty list",
       RelayInformationDocument{"a&b <c>", "q\"\\\n\t\x01", "", "", std::vector<int>{}, "", ""},
       R"({"name":"a\u0026b \u003cc\u003e","description":"q\"\\\n\t\u0001","pubkey":"",)"
       R"("contact":"","supported_nips":[],"software":"","version":""})"
       "\n"},
      {"icon, limitation and empty members left out",
       RelayInformationDocument{.name = "n",
                                .contact = "c",
                                .supported_nips = std::vector<int>{1},
                                .icon = "https://i/<x>",
                                .limitation = RelayLimitation{.max_message_length = 10,
                                                              .auth_required = true},
                                .omitEmpty = true},
       R"({"name":"n","contact":"c","icon":"https://i/\u003cx\u003e","supported_nips":[1],)"
       R"("limitation":{"max_message_length":10,"auth_required":true,"payment_required":false,)"
       R"("restricted_writes":false}})"
       "\n"},
      {"a limitation without a message length",
       RelayInformationDocument{.name = "n", .limitation = RelayLimitation{}},
       R"({"name":"n","description":"","pubkey":"","contact":"","supported_nips":null,)"
       R"("software":"","version":"","limitation":{"auth_required":false,)"
       R"("payment_required":false,"restricted_writes":false}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeInformationDocument(c.document), c.json) << c.name;
}

class InformingRelay : public tavrin_test::TestRelay, public Informationer {
 public:
  InformingRelay() : TestRelay("ignored") {}
  // Just the name is filled in, so a default description or list merged into the answer would show
  // up in the comparison.
  RelayInformationDocument GetNIP11InformationDocument() override {
    RelayInformationDocument document;
    document.name = "own";
    return document;
  }
};

// The handler is called directly, without a server, so the header list holds what the handler
// itself sets. The name given to the base, "ignored", must not appear in the body.
TEST(HandleNIP11, InformationerReplacesTheWholeDocument) {
  InformingRelay relay;
  HttpResponse response;
  handleNIP11(relay, HttpRequest{}, response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(response.body,
            R"({"name":"own","description":"","pubkey":"","contact":"","supported_nips":null,)"
            R"("software":"","version":""})"
            "\n");
  EXPECT_EQ(relay.NameCalls(), 1);  // still asked, not used
}

}  // namespace
}  // namespace quobin
