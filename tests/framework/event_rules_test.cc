// A relay's EventRules over a real WebSocket: the string rule of incoming ids and of the events
// sent, and an OK for every EVENT, deletion requests that no "e" tag answered included.

#include <gtest/gtest.h>

#include "framework/relay_messages.h"
#include "nostr/event.h"
#include "nostr/json_writer.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;
using nostr::Event;
using nostr::EventStrings;

constexpr std::string_view kKey =
    "4444444444444444444444444444444444444444444444444444444444444444";

// Adds the EventDialect interface to the test relay, so each test can hand its own rules to the
// server through Rules().
class RuledRelay : public TestRelay, public quobin::EventDialect {
 public:
  explicit RuledRelay(quobin::EventRules rules) : rules_(rules) {}
  quobin::EventRules Rules() override { return rules_; }

 private:
  quobin::EventRules rules_;
};

// Fills in the other fields before signing, because a Nostr id is a hash over pubkey, time, kind,
// tags and content; strings selects the rule for that text. The helper returns a value, so it uses
// EXPECT_TRUE: ASSERT_TRUE compiles only in void functions.
Event signedEvent(int64_t kind, std::string content, nostr::Tags tags, EventStrings strings) {
  Event event;
  event.pubkey = *nostr::publicKeyOf(kKey);
  event.created_at = nostr::Timestamp::FromUnix(1700000000);
  event.kind = kind;
  event.tags = std::move(tags);
  event.content = std::move(content);
  EXPECT_TRUE(nostr::signEvent(event, kKey, strings).has_value());
  return event;
}

std::string wire(std::string_view json) {
  std::string out;
  nostr::appendMessageEscaped(out, json);
  return out + "\n";
}

// Encodes with kNip01 whatever rule the id was made with; the deletion test sends its kClassic ids
// this way.
std::string publish(const Event& e) {
  return "[\"EVENT\"," + nostr::encodeEvent(e, EventStrings::kNip01) + "]";
}

TEST(EventRules, EveryEventGetsAnOkWhenTheRulesSaySo) {
  struct Case {
    const char* name;
    bool answerEveryEvent;
    bool accepting;
    nostr::Tags tags;
    std::optional<std::string> ok;  // the message of the expected OK, nullopt for none
    bool accepted = false;
  };
  // The string rule is kClassic for all four; only answerEveryEvent, the accept result and the
  // tags vary. The lone "e" tag has no value, so it names no event to delete.
  const Case cases[] = {
      {"classic: no e tags, no answer", false, false, {{"p", "x"}}, std::nullopt},
      {"classic: all deleted, no answer", false, true, {{"e", "gone"}}, std::nullopt},
      {"no e tags, refusing relay",
       true,
       false,
       {{"p", "x"}, {"e"}},
       "blocked: event blocked by relay"},
      {"all deleted", true, true, {{"e", "gone"}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuledRelay relay({.strings = EventStrings::kClassic, .answerEveryEvent = c.answerEveryEvent});
    relay.accept = [&c](const Event&) { return c.accepting; };
    relay.remove = [](const std::string&, const std::string&) -> quobin::Status { return {}; };
    RunningServer server(relay, std::make_shared<CapturingLogger>());
    auto client = WsClient::Connect(server.addr());
    ASSERT_NE(client, nullptr);
    const Event deletion = signedEvent(5, "", c.tags, EventStrings::kClassic);
    ASSERT_TRUE(client->SendText(publish(deletion)));
    // Silence can only be shown by waiting it out, so cases without an OK wait just 300ms. An
    // expected empty message still gets kWaitLimit, since c.ok tests for a value, not for text.
    const auto reply = client->Receive(c.ok ? kWaitLimit : 300ms);
    if (c.ok) {
      EXPECT_EQ(reply, wire(quobin::okMessage(deletion.id, c.accepted, *c.ok)));
    } else {
      EXPECT_EQ(reply, std::nullopt);
    }
  }
}

TEST(EventRules, Nip01StringsVerifyIncomingIdsAndWriteEventsRaw) {
  RuledRelay relay({.strings = EventStrings::kNip01});
  RunningServer server(relay, std::make_shared<CapturingLogger>());
  auto subscriber = WsClient::Connect(server.addr());
  auto publisher = WsClient::Connect(server.addr());
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(subscriber->SendText(R"(["REQ","s",{"kinds":[1]}])"));
  ASSERT_EQ(subscriber->Receive(), wire(quobin::eoseMessage("s")));
  ASSERT_TRUE(awaitListening(server.server(), {R"({"kinds":[1]})"}));

  // A client's NIP-01 id over a no-break space in an escaped text.
  const Event note = signedEvent(1,
                                 "a\xC2\xA0"
                                 "b\n",
                                 {}, EventStrings::kNip01);
  ASSERT_TRUE(publisher->SendText(publish(note)));
  EXPECT_EQ(publisher->Receive(), wire(quobin::okMessage(note.id, true, "")));
  const auto sent = subscriber->Receive();
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find("\"a\xC2\xA0"
                       "b\\n\""),
            std::string::npos)
      << *sent;
}

}  // namespace
}  // namespace tavrin_test
