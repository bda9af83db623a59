// The client protocol over a real WebSocket against the real server: every reply of the
// failure table, REQ with its EOSE per filter and limit, CLOSE, replacement, publishing with
// fan-out, ephemeral kinds, duplicates, deletions, injected events and custom message types.

#include <gtest/gtest.h>

#include <atomic>

#include "framework/relay_messages.h"
#include "framework/storage/errors.h"
#include "framework/websocket.h"
#include "nostr/event.h"
#include "nostr/json_writer.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;
using nostr::Event;

// The one key that signs the events here, so they share an author. Events then differ by kind,
// content, tags or time.
constexpr std::string_view kKey =
    "3333333333333333333333333333333333333333333333333333333333333333";

Event signedEvent(int64_t kind, std::string content, nostr::Tags tags = {},
                  int64_t at = 1700000000) {
  Event event;
  event.pubkey = *nostr::publicKeyOf(kKey);
  event.created_at = nostr::Timestamp::FromUnix(at);
  event.kind = kind;
  event.tags = std::move(tags);
  event.content = std::move(content);
  EXPECT_TRUE(nostr::signEvent(event, kKey, nostr::EventStrings::kClassic).has_value());
  return event;
}

std::string wire(std::string_view json) {
  std::string out;
  nostr::appendMessageEscaped(out, json);
  return out + "\n";
}
std::string notice(std::string_view text) { return wire(quobin::noticeMessage(text)); }
std::string ok(const Event& e, bool accepted, std::string_view m) {
  return wire(quobin::okMessage(e.id, accepted, m));
}
std::string eose(std::string_view id) { return wire(quobin::eoseMessage(id)); }
std::string eventFor(std::string_view id, const Event& e) {
  return wire(quobin::eventMessage(id, e, nostr::EventStrings::kClassic));
}
std::string publish(const Event& e) {
  return "[\"EVENT\"," + nostr::encodeEvent(e, nostr::EventStrings::kClassic) + "]";
}

// A relay whose storage behaviour is chosen by the event content or the filter.
class ScriptedRelay : public TestRelay {
 public:
  ScriptedRelay() {
    accept = [](const Event& e) { return e.content != "blocked"; };
    save = [](const Event& e) -> quobin::Status {
      if (e.content == "fail-save") return nostr::Fail("disk full");
      // The two duplicate cases carry the same wording on purpose. This one returns the storage
      // layer's own error value, the next one just a text that looks like it, and FailureTable
      // expects only the first to be answered as accepted.
      if (e.content == "dup") return std::unexpected(quobin::storage::ErrDuplicateEvent);
      if (e.content == "dup-text") return nostr::Fail("duplicate: event already exists");
      return {};
    };
    remove = [this](const std::string& id, const std::string&) -> quobin::Status {
      deletions.fetch_add(1);
      if (id == "refuse") return nostr::Fail("blocked: we can't delete any events");
      return {};
    };
  }
  quobin::Result<std::vector<Event>> QueryEvents(quobin::Filter& filter) override {
    // A tag condition named "fail" comes from a filter with the key "#fail", which lets a client
    // choose a failing query from its side of the connection. Other filters go on to the base
    // relay.
    if (filter.tagConditions.contains("fail")) return nostr::Fail("query broke");
    return TestRelay::QueryEvents(filter);
  }
  std::atomic<int> deletions{0};
};

class ClientMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<CapturingLogger>();
    server_ = std::make_unique<RunningServer>(relay_, logger_);
    // Each ASSERT ends the setup early, so no connection is tried without an address and no test
    // body starts with a null client.
    ASSERT_FALSE(server_->addr().empty());
    client_ = connect();
    ASSERT_NE(client_, nullptr);
  }
  std::unique_ptr<WsClient> connect() { return WsClient::Connect(server_->addr()); }

  // Sends `message`, then a probe whose reply is known, and returns every reply until the
  // probe's; a short look afterwards catches replies that arrive late.
  std::vector<std::string> exchange(WsClient& client, const std::string& message) {
    EXPECT_TRUE(client.SendText(message));
    // The probe is a CLOSE with an empty id, which the server answers with a fixed notice and
    // which changes no subscription. It makes messages that get no reply testable: an empty list
    // means that the probe's answer came and nothing else did.
    EXPECT_TRUE(client.SendText(R"(["CLOSE",""])"));
    std::vector<std::string> replies;
    bool probed = false;
    // Until the probe is answered the long limit applies; afterwards 200 ms without a message ends
    // the loop. Each call therefore costs at least that quiet time.
    while (auto reply = client.Receive(probed ? 200ms : kWaitLimit)) {
      // Only the first such notice is taken as the probe's. When the message under test draws the
      // same notice, as the CLOSE with a numeric id does, the first is swallowed and the second is
      // recorded, so the list still holds exactly one.
      if (!probed && *reply == notice("CLOSE has no <id>")) {
        probed = true;
        continue;
      }
      replies.push_back(*reply);
    }
    EXPECT_TRUE(probed) << message;
    return replies;
  }

  // Members are destroyed in reverse order: the client first, then the server, and the relay last.
  // The server is built on relay_, so relay_ must stay declared before it to outlive it.
  ScriptedRelay relay_;
  std::shared_ptr<CapturingLogger> logger_;
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<WsClient> client_;
};

TEST_F(ClientMessagesTest, FailureTable) {
  Event blocked = signedEvent(1, "blocked");
  Event failing = signedEvent(1, "fail-save");
  Event duplicate = signedEvent(1, "dup");
  Event sameText = signedEvent(1, "dup-text");
  Event accepted = signedEvent(1, "fine");
  Event badSig = signedEvent(1, "tampered");
  badSig.content = "changed after signing";
  badSig.id = nostr::eventId(badSig, nostr::EventStrings::kClassic);
  Event badKey = signedEvent(1, "x");
  badKey.pubkey = "zz";
  badKey.id = nostr::eventId(badKey, nostr::EventStrings::kClassic);
  Event refusedDeletion = signedEvent(5, "", {{"e", "refuse"}});
  Event silentDeletion = signedEvent(5, "", {{"p", "x"}, {"e"}});
  std::string badEventJson = R"({"kind":"1"})";

  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> replies;
  } cases[] = {
      {"not json", "not json", {}},
      {"object", "{}", {}},
      {"one element", R"(["REQ"])", {notice("request has less than 2 parameters")}},
      {"null", "null", {notice("request has less than 2 parameters")}},
      {"empty array", "[]", {notice("request has less than 2 parameters")}},
      {"numeric id", R"(["REQ",5])", {notice("REQ has no <id>")}},
      {"empty id", R"(["REQ",""])", {notice("REQ has no <id>")}},
      {"close numeric id", R"(["CLOSE",1])", {notice("CLOSE has no <id>")}},
      {"lower-case type", R"(["req","x"])", {notice("unknown message type req")}},
      {"numeric type", R"([1,2])", {notice("unknown message type ")}},
      {"undecodable event",
       "[\"EVENT\"," + badEventJson + "]",
       {notice("failed to decode event: " + nostr::decodeEvent(badEventJson).error().message())}},
      {"unreadable key", publish(badKey), {ok(badKey, false, "error: failed to verify signature")}},
      {"bad signature", publish(badSig), {ok(badSig, false, "invalid: signature is invalid")}},
      {"refused", publish(blocked), {ok(blocked, false, "blocked: event blocked by relay")}},
      {"save fails", publish(failing), {ok(failing, false, "error: failed to save: disk full")}},
      {"duplicate", publish(duplicate), {ok(duplicate, true, "duplicate: event already exists")}},
      {"same text is no duplicate",
       publish(sameText),
       {ok(sameText, false, "error: failed to save: duplicate: event already exists")}},
      {"accepted", publish(accepted), {ok(accepted, true, "")}},
      {"deletion fails",
       publish(refusedDeletion),
       {ok(refusedDeletion, false, "error: blocked: we can't delete any events")}},
      {"deletion without e tags", publish(silentDeletion), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(*client_, c.message), c.replies) << c.name;
  }
  EXPECT_EQ(relay_.deletions.load(), 1);
}

TEST_F(ClientMessagesTest, OkCarriesTheComputedId) {
  Event event = signedEvent(1, "hello");
  Event sent = event;
  // Only the id is replaced; the signature still belongs to the real content. The server has to
  // work the id out again, accept the event, and name the computed id in its OK, which is why the
  // expectation uses event and not sent.
  sent.id = std::string(64, '0');
  EXPECT_EQ(exchange(*client_, publish(sent)), std::vector<std::string>{ok(event, true, "")});
}

TEST_F(ClientMessagesTest, RepliesAreEscapedAndEndInANewline) {
  Event event = signedEvent(1, "a<b & c>d");
  relay_.Store(event);
  auto replies = exchange(*client_, R"(["REQ","s",{"kinds":[1]}])");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].find(R"(a\u003cb \u0026 c\u003ed)"), std::string::npos) << replies[0];
  EXPECT_EQ(replies[0].back(), '\n');
  EXPECT_EQ(replies[1], "[\"EOSE\",\"s\"]\n");
}

TEST_F(ClientMessagesTest, ReqRepliesAreTheEscapedBytesOfEachMessage) {
  // Texts that need the message rule and texts that do not, each across block boundaries.
  const std::string contents[] = {
      "plain",
      std::string(40, 'x') + "<",
      "a&b" + std::string(33, 'y'),
      "\xE2\x80\xA8 line separator",
      "bad \xFF byte and \xC3",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 printable",
      "quote \" backslash \\ newline \n tab \t",
      std::string(300, 'z'),
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(contents); ++i) {
    // Odd entries get a tag value that needs escaping and even ones do not, so both kinds of tag
    // meet different contents. The time grows by one second per entry, and the replies are
    // expected in the order of storing.
    Event event = signedEvent(1, contents[i], {{"t", i % 2 ? "<tag>" : "tag"}},
                              1700000000 + static_cast<int64_t>(i));
    relay_.Store(event);
    expected.push_back(eventFor("s<1>", event));
  }
  expected.push_back(eose("s<1>"));
  EXPECT_EQ(exchange(*client_, R"(["REQ","s<1>",{"kinds":[1]}])"), expected);
}

TEST_F(ClientMessagesTest, ReqSendsEachFilterThenItsEose) {
  Event note = signedEvent(1, "note");
  Event profile = signedEvent(0, "{}");
  relay_.Store(note);
  relay_.Store(profile);
  auto replies = exchange(*client_, R"(["REQ","two",{"kinds":[1]},{"kinds":[0]}])");
  // Each filter closes with its own EOSE under the same subscription id, so a client that sends
  // two filters sees two. Stored events of the first filter come completely before those of the
  // second.
  EXPECT_EQ(replies, (std::vector<std::string>{eventFor("two", note), eose("two"),
                                               eventFor("two", profile), eose("two")}));
}

TEST_F(ClientMessagesTest, LimitCutsTheStoredEvents) {
  std::vector<Event> notes;
  for (int i = 0; i < 5; ++i) {
    notes.push_back(signedEvent(1, "n" + std::to_string(i)));
    relay_.Store(notes.back());
  }
  struct Case {
    std::string filter;
    // With five stored notes, limit 2 gives the first two stored. Zero and a negative limit both
    // mean no limit here, and a limit above the number of matches changes nothing.
    std::size_t count;
  } cases[] = {{R"({"kinds":[1],"limit":2})", 2},
               {R"({"kinds":[1],"limit":0})", 5},
               {R"({"kinds":[1],"limit":-1})", 5},
               {R"({"kinds":[1],"limit":9})", 5}};
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.count; ++i) expected.push_back(eventFor("l", notes[i]));
    expected.push_back(eose("l"));
    EXPECT_EQ(exchange(*client_, R"(["REQ","l",)" + c.filter + "]"), expected) << c.filter;
  }
}

TEST_F(ClientMessagesTest, BadFilterStopsTheReqAndRegistersNothing) {
  Event note = signedEvent(1, "note");
  relay_.Store(note);
  auto replies = exchange(*client_, R"(["REQ","bad",{"kinds":[1]},{"kinds":"x"}])");
  // Filters are decoded and answered one after the other, so the first has already sent its event
  // and its EOSE when the second fails. An EOSE is therefore no proof that the subscription was
  // registered.
  EXPECT_EQ(replies, (std::vector<std::string>{eventFor("bad", note), eose("bad"),
                                               notice("failed to decode filter")}));
  // Nothing was registered: a published match reaches no one.
  auto publisher = connect();
  Event live = signedEvent(1, "live");
  EXPECT_EQ(exchange(*publisher, publish(live)), std::vector<std::string>{ok(live, true, "")});
  EXPECT_EQ(client_->Receive(200ms), std::nullopt);
}

TEST_F(ClientMessagesTest, FailingQueryIsLoggedAndTheOthersProceed) {
  Event note = signedEvent(1, "note");
  relay_.Store(note);
  auto replies = exchange(*client_, R"(["REQ","q",{"#fail":["x"]},{"kinds":[1]}])");
  EXPECT_EQ(replies, (std::vector<std::string>{eventFor("q", note), eose("q")}));
  EXPECT_TRUE(logger_->Contains("E store: query broke"));
  // The subscription stands with both filters.
  ASSERT_TRUE(awaitListening(server_->server(), {R"({"#fail":["x"]})", R"({"kinds":[1]})"}));
  auto publisher = connect();
  Event live = signedEvent(1, "live");
  ASSERT_TRUE(publisher->SendText(publish(live)));
  EXPECT_EQ(client_->Receive(), eventFor("q", live));
}

TEST_F(ClientMessagesTest, LiveEventsFollowSubscriptions) {
  auto other = connect();
  ASSERT_EQ(exchange(*client_, R"(["REQ","notes",{"kinds":[1]},{"authors":[""]}])"),
            (std::vector<std::string>{eose("notes"), eose("notes")}));
  ASSERT_EQ(exchange(*other, R"(["REQ","profiles",{"kinds":[0]}])"),
            std::vector<std::string>{eose("profiles")});
  ASSERT_TRUE(awaitListening(server_->server(),
                             {R"({"kinds":[1]})", R"({"authors":[""]})", R"({"kinds":[0]})"}));

  // Matches two filters of one subscription: sent once. The subscribed publisher sees its EVENT
  // before its OK.
  Event note = signedEvent(1, "note");
  ASSERT_TRUE(client_->SendText(publish(note)));
  EXPECT_EQ(client_->ReceiveMany(2),
            (std::vector<std::string>{eventFor("notes", note), ok(note, true, "")}));
  EXPECT_EQ(other->Receive(200ms), std::nullopt);

  // CLOSE ends the subscription; a CLOSE of an unknown id changes nothing.
  EXPECT_EQ(exchange(*other, R"(["CLOSE","unknown"])"), std::vector<std::string>{});
  EXPECT_EQ(exchange(*client_, R"(["CLOSE","notes"])"), std::vector<std::string>{});
  Event later = signedEvent(1, "later");
  EXPECT_EQ(exchange(*other, publish(later)), std::vector<std::string>{ok(later, true, "")});
  EXPECT_EQ(client_->Receive(200ms), std::nullopt);
}

TEST_F(ClientMessagesTest, SameIdReplacesTheSubscription) {
  ASSERT_EQ(exchange(*client_, R"(["REQ","s",{"kinds":[1]}])"),
            std::vector<std::string>{eose("s")});
  ASSERT_EQ(exchange(*client_, R"(["REQ","s",{"kinds":[7]}])"),
            std::vector<std::string>{eose("s")});
  ASSERT_TRUE(awaitListening(server_->server(), {R"({"kinds":[7]})"}));
  auto filters = server_->server().ListeningFilters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].kinds, std::vector<int64_t>{7});

  auto publisher = connect();
  Event note = signedEvent(1, "note");
  Event reaction = signedEvent(7, "+");
  EXPECT_EQ(exchange(*publisher, publish(note)), std::vector<std::string>{ok(note, true, "")});
  EXPECT_EQ(exchange(*publisher, publish(reaction)),
            std::vector<std::string>{ok(reaction, true, "")});
  EXPECT_EQ(client_->ReceiveMany(2, 500ms), std::vector<std::string>{eventFor("s", reaction)});
}

TEST_F(ClientMessagesTest, EphemeralEventsAreDeliveredButNotStored) {
  ASSERT_EQ(exchange(*client_, R"(["REQ","e",{"kinds":[20001,30000]}])"),
            std::vector<std::string>{eose("e")});
  ASSERT_TRUE(awaitListening(server_->server(), {R"({"kinds":[20001,30000]})"}));
  auto publisher = connect();
  Event ephemeral = signedEvent(20001, "now");
  Event replaceable = signedEvent(30000, "kept");
  EXPECT_EQ(exchange(*publisher, publish(ephemeral)),
            std::vector<std::string>{ok(ephemeral, true, "")});
  EXPECT_EQ(exchange(*publisher, publish(replaceable)),
            std::vector<std::string>{ok(replaceable, true, "")});
  EXPECT_EQ(client_->ReceiveMany(2),
            (std::vector<std::string>{eventFor("e", ephemeral), eventFor("e", replaceable)}));
  auto stored = relay_.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, replaceable.id);
}

TEST_F(ClientMessagesTest, DuplicatesAndRefusalsReachNoSubscription) {
  ASSERT_EQ(exchange(*client_, R"(["REQ","d",{"kinds":[1]}])"),
            std::vector<std::string>{eose("d")});
  ASSERT_TRUE(awaitListening(server_->server(), {R"({"kinds":[1]})"}));
  auto publisher = connect();
  for (std::string content : {"dup", "dup-text", "blocked", "fail-save"}) {
    Event event = signedEvent(1, content);
    EXPECT_EQ(exchange(*publisher, publish(event)).size(), 1u) << content;
  }
  EXPECT_EQ(client_->Receive(200ms), std::nullopt);
}

// --- optional contracts ----------------------------------------------------------------------

class InjectingRelay : public TestRelay, public quobin::Injector {
 public:
  // The queue is a member, so the returned reference stays valid as long as the relay does. The
  // test keeps its own access to it and puts events in from outside.
  quobin::EventQueue& InjectEvents() override { return queue; }
  quobin::EventQueue queue;
};

TEST(InjectedEvents, ReachMatchingSubscriptionsOnly) {
  InjectingRelay relay;
  auto logger = std::make_shared<CapturingLogger>();
  RunningServer server(relay, logger);
  auto notes = WsClient::Connect(server.addr());
  auto profiles = WsClient::Connect(server.addr());
  ASSERT_TRUE(notes && profiles);
  notes->SendText(R"(["REQ","n",{"kinds":[1]}])");
  profiles->SendText(R"(["REQ","p",{"kinds":[0]}])");
  ASSERT_EQ(notes->Receive(), eose("n"));
  ASSERT_EQ(profiles->Receive(), eose("p"));
  ASSERT_TRUE(awaitListening(server.server(), {R"({"kinds":[1]})", R"({"kinds":[0]})"}));

  Event note = signedEvent(1, "injected");
  Event unmatched = signedEvent(3, "nobody");
  ASSERT_TRUE(relay.queue.Put(unmatched));
  ASSERT_TRUE(relay.queue.Put(note));
  EXPECT_EQ(notes->Receive(), eventFor("n", note));
  EXPECT_EQ(profiles->Receive(200ms), std::nullopt);
  // Injected events are not stored.
  EXPECT_TRUE(relay.Stored().empty());
  relay.queue.Close();
}

class CustomRelay : public TestRelay, public quobin::CustomWebSocketHandler {
 public:
  void HandleUnknownType(quobin::WebSocket& ws, const std::string& type,
                         const std::vector<std::string>& elements) override {
    std::string reply = "[\"CUSTOM\",";
    nostr::appendHtmlSafeString(reply, type);
    // The elements are raw JSON and include the type at the front, so they are appended as they
    // are, and the type appears twice in the reply. Escaping them again would change what the
    // client sent.
    for (const auto& element : elements) reply += "," + element;
    reply += "]";
    (void)ws.WriteJSON(reply);
  }
};

TEST(CustomHandler, GetsUnknownTypesInsteadOfTheNotice) {
  CustomRelay relay;
  RunningServer server(relay, std::make_shared<CapturingLogger>());
  auto client = WsClient::Connect(server.addr());
  ASSERT_NE(client, nullptr);
  client->SendText(R"(["AUTH", {"a": 1}])");
  // The space inside the object comes back unchanged, which shows that the handler receives the
  // source text of each element and not a newly encoded value.
  EXPECT_EQ(client->Receive(), "[\"CUSTOM\",\"AUTH\",\"AUTH\",{\"a\": 1}]\n");
  client->SendText(R"([7,"x"])");
  // A type that is not a string reaches the handler as an empty string, while its raw form, 7, is
  // still the first element. The handler can thus tell such a message from one with a real type
  // name.
  EXPECT_EQ(client->Receive(), "[\"CUSTOM\",\"\",7,\"x\"]\n");
}

}  // namespace
}  // namespace tavrin_test
