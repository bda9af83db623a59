// WebSocket connection handling against the real server: the message size limit, close codes
// and their log lines, close echoes, protocol violations, pings and the pong-driven read
// deadline, and the slow consumer that is dropped while the others keep receiving.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/relay_contracts.h"
#include "framework/relay_messages.h"
#include "nostr/json_writer.h"
#include "tests/support/eventually.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kText = 1, kClose = 8, kPing = 9, kPong = 10;

std::string probeReply() { return "[\"NOTICE\",\"CLOSE has no \\u003cid\\u003e\"]\n"; }
constexpr std::string_view kProbe = R"(["CLOSE",""])";

std::string closeBody(int code, std::string_view reason = {}) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out + std::string(reason);
}

// Waits until no live subscription lists `kinds`: the connection that held it was cleaned up.
bool waitForCleanup(quobin::Server& server, int64_t kind) {
  return tavrin_test::eventually(
      [&server, kind] {
        for (const auto& filter : server.ListeningFilters()) {
          if (filter.kinds && filter.kinds->size() == 1 && filter.kinds->front() == kind) {
            return false;
          }
        }
        return true;
      },
      kWaitLimit);
}

class ConnectionTest : public ::testing::Test {
 protected:
  void start(quobin::ServerOptions options = {}) {
    logger_ = std::make_shared<CapturingLogger>();
    server_ = std::make_unique<RunningServer>(relay_, logger_, options);
    ASSERT_FALSE(server_->addr().empty());
  }
  // A subscription with a kind of its own, so the test can see when its connection is gone.
  static void subscribe(WsClient& client, int64_t kind) {
    std::string id = "k" + std::to_string(kind);
    ASSERT_TRUE(
        client.SendText(R"(["REQ",")" + id + R"(",{"kinds":[)" + std::to_string(kind) + "]}]"));
    ASSERT_EQ(client.Receive(), "[\"EOSE\",\"" + id + "\"]\n");
  }

  TestRelay relay_;
  std::shared_ptr<CapturingLogger> logger_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ConnectionTest, MessageSizeLimit) {
  start();
  auto client = WsClient::Connect(server_->addr());
  ASSERT_NE(client, nullptr);
  // Exactly at the limit: read and handled (not JSON, so no reply), the connection stays.
  ASSERT_TRUE(client->SendText(std::string(512000, ' ')));
  ASSERT_TRUE(client->SendText(kProbe));
  EXPECT_EQ(client->Receive(), probeReply());
  // One byte more: close 1009 and the connection ends without a log line.
  subscribe(*client, 9009);
  client->SendText(std::string(512001, ' '));
  EXPECT_EQ(client->Receive(), std::nullopt);
  EXPECT_EQ(client->CloseCode(), 1009);
  ASSERT_TRUE(waitForCleanup(server_->server(), 9009));
  EXPECT_FALSE(logger_->Contains("unexpected close error"));
}

TEST_F(ConnectionTest, CloseCodesAndTheirLogLines) {
  start();
  struct Case {
    std::string name;
    std::optional<int> code;  // nullopt: a close frame without a code
    std::string reason;
    Headers headers;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {"normal", 1000, "", {}, "W unexpected close error from : websocket: close 1000 (normal)"},
      {"forwarded",
       4000,
       "bye",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}},
       "W unexpected close error from 203.0.113.7: websocket: close 4000: bye"},
      {"going away", 1001, "", {}, ""},
      {"no code", std::nullopt, "", {}, ""},
  };
  int64_t kind = 7000;
  for (const auto& c : cases) {
    auto client = WsClient::Connect(server_->addr(), nullptr, c.headers);
    ASSERT_NE(client, nullptr) << c.name;
    subscribe(*client, ++kind);
    if (c.code) {
      EXPECT_TRUE(client->Close(static_cast<uint16_t>(*c.code), c.reason)) << c.name;
      // The echo carries the peer's code.
      EXPECT_EQ(client->CloseCode(), *c.code) << c.name;
    }
    client.reset();  // without a code: the TCP connection just ends
    ASSERT_TRUE(waitForCleanup(server_->server(), kind)) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logger_->Contains(c.logged)) << c.name;
    }
  }
  EXPECT_EQ(logger_->Lines().size(), 3u);  // "listening on" and the two warnings
}

TEST_F(ConnectionTest, CloseEchoAndProtocolErrors) {
  start();
  struct Case {
    std::string name;
    uint8_t opcode;
    std::string payload;
    bool masked;
    std::string echo;  // payload of the server's close frame; "*" for code 1002 with any reason
  } cases[] = {
      {"code and reason", kClose, closeBody(4001, "why"), true, closeBody(4001)},
      {"no code", kClose, "", true, ""},
      {"unmasked", kText, "[]", false, "*"},
      {"bad close code", kClose, closeBody(1005), true, "*"},
      {"one-byte close", kClose, "x", true, "*"},
      {"reserved opcode", 3, "", true, "*"},
      {"stray continuation", 0, "x", true, "*"},
  };
  for (const auto& c : cases) {
    auto raw = RawWebSocket::Connect(server_->addr());
    ASSERT_NE(raw, nullptr) << c.name;
    ASSERT_TRUE(raw->SendFrame(c.opcode, c.payload, true, c.masked)) << c.name;
    auto frame = raw->ReceiveFrame();
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->opcode, kClose) << c.name;
    if (c.echo == "*") {
      EXPECT_EQ(frame->payload.substr(0, 2), closeBody(1002)) << c.name;
    } else {
      EXPECT_EQ(frame->payload, c.echo) << c.name;
    }
    EXPECT_TRUE(raw->WaitForDisconnect()) << c.name;
  }
  // Only the peer's own 4001 is logged; protocol violations are not.
  std::vector<std::string> warnings;
  for (const auto& line : logger_->Lines()) {
    if (line.starts_with("W ")) warnings.push_back(line);
  }
  EXPECT_EQ(warnings,
            std::vector<std::string>{"W unexpected close error from : websocket: close 4001: why"});
}

TEST_F(ConnectionTest, InvalidUtf8TextIsReadLikeAnyMessage) {
  start();
  auto raw = RawWebSocket::Connect(server_->addr());
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->SendFrame(kText, "[\"\xff\xfe\",\"x\"]"));
  auto frame = raw->ReceiveFrame();
  ASSERT_TRUE(frame);
  // Not closed with 1007: the text went to the message task like any other.
  EXPECT_EQ(frame->opcode, kText);
  EXPECT_TRUE(frame->payload.starts_with("[\"NOTICE\",\"unknown message type ")) << frame->payload;
}

TEST_F(ConnectionTest, FragmentedMessagesAndClientPings) {
  start();
  auto raw = RawWebSocket::Connect(server_->addr());
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->SendFrame(kText, R"(["CLO)", false));
  ASSERT_TRUE(raw->SendFrame(kPing, "hi"));
  ASSERT_TRUE(raw->SendFrame(0, R"(SE",""])", true));
  auto pong = raw->ReceiveFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "hi");
  auto reply = raw->ReceiveFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, probeReply());
}

// The reader keeps what it has not parsed yet and gives its buffer back in between: frames
// that arrive together, frames cut inside their header and a message longer than the read
// buffer are all read whole, in order.
TEST_F(ConnectionTest, FramesAreReadWhateverTheirSegmentation) {
  start();
  auto raw = RawWebSocket::Connect(server_->addr());
  ASSERT_NE(raw, nullptr);
  const std::string probe = RawWebSocket::EncodeFrame(kText, kProbe);
  const std::string longProbe =
      RawWebSocket::EncodeFrame(kText, R"(["CLOSE",""  )" + std::string(5000, ' ') + "]");
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    int replies;
  } cases[] = {
      {"two frames in one write", {probe + probe}, 2},
      {"a header cut after its first byte", {probe.substr(0, 1), probe.substr(1)}, 1},
      {"a header cut inside its mask", {probe.substr(0, 4), probe.substr(4)}, 1},
      {"a long message and a short one together", {longProbe + probe}, 2},
      {"a long message cut inside its payload, then a header",
       {longProbe.substr(0, 3000), longProbe.substr(3000) + probe.substr(0, 3), probe.substr(3)},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& bytes : c.writes) ASSERT_TRUE(raw->SendBytes(bytes));
    for (int i = 0; i < c.replies; ++i) {
      auto reply = raw->ReceiveFrame();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload, probeReply());
    }
  }
}

TEST_F(ConnectionTest, OnlyPongsRenewTheReadDeadline) {
  // The deadline is the answering peer's time to pong: long enough that a loaded machine
  // running it late is no reason to drop it.
  quobin::ServerOptions options;
  options.pingPeriod = 100ms;
  options.readDeadline = 1s;
  start(options);

  // A peer that answers pings stays connected well past the deadline.
  auto answering = WsClient::Connect(server_->addr());
  ASSERT_NE(answering, nullptr);
  auto until = std::chrono::steady_clock::now() + 3 * options.readDeadline;
  while (std::chrono::steady_clock::now() < until) answering->Receive(50ms);
  ASSERT_TRUE(answering->SendText(kProbe));
  EXPECT_EQ(answering->Receive(), probeReply());

  // A peer that keeps sending messages but never answers a ping is dropped.
  auto silent = RawWebSocket::Connect(server_->addr());
  ASSERT_NE(silent, nullptr);
  auto first = silent->ReceiveFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, kPing);
  EXPECT_EQ(first->payload, "");
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    silent->SendFrame(kText, "not json");
    silent->SendFrame(kPing, "");  // a client ping renews nothing either
    dropped = silent->WaitForDisconnect(50ms);
  }
  EXPECT_TRUE(dropped);
}

class InjectingRelay : public TestRelay, public quobin::Injector {
 public:
  quobin::EventQueue& InjectEvents() override { return queue; }
  quobin::EventQueue queue;
};

TEST(SlowConsumer, IsDroppedWhileOthersKeepReceiving) {
  InjectingRelay relay;
  quobin::ServerOptions options;
  options.maxQueuedBytes = 256 * 1024;
  RunningServer server(relay, std::make_shared<CapturingLogger>(), options);
  ASSERT_FALSE(server.addr().empty());

  auto stalled = RawWebSocket::Connect(server.addr());
  ASSERT_NE(stalled, nullptr);
  ASSERT_TRUE(stalled->SendFrame(kText, R"(["REQ","s",{"kinds":[1]}])"));
  ASSERT_TRUE(stalled->ReceiveFrame());  // EOSE; from here on it reads nothing
  auto reader = WsClient::Connect(server.addr());
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->SendText(R"(["REQ","r",{"kinds":[1]}])"));
  ASSERT_EQ(reader->Receive(), "[\"EOSE\",\"r\"]\n");

  auto eventNumbered = [](int i) {
    nostr::Event event;
    event.kind = 1;
    event.content = std::string(100 * 1024, static_cast<char>('a' + i % 26));
    event.id = std::to_string(i);
    return event;
  };
  // The subscription is registered just after its EOSE went out: a worker that a loaded machine
  // holds back in between would miss an event injected at once, so the first is sent until the
  // reader has it.
  std::optional<std::string> first;
  for (int tries = 0; tries < 100 && !first; ++tries) {
    ASSERT_TRUE(relay.queue.Put(eventNumbered(0)));
    first = reader->Receive(100ms);
  }
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"id\":\"0\""), std::string::npos);

  // 32 MiB in total, far beyond what the socket buffers and the queue bound hold. Each event is
  // injected once the reader has the previous one, so only the stalled peer falls behind.
  constexpr int kEvents = 320;
  int received = 1;
  for (int i = 1; i < kEvents; ++i) {
    ASSERT_TRUE(relay.queue.Put(eventNumbered(i)));
    auto message = reader->Receive(10s);
    // A first event sent again may still arrive once.
    while (message && message->find("\"id\":\"0\"") != std::string::npos) {
      message = reader->Receive(10s);
    }
    if (!message) break;
    EXPECT_NE(message->find("\"id\":\"" + std::to_string(i) + "\""), std::string::npos);
    ++received;
  }
  EXPECT_EQ(received, kEvents);
  EXPECT_TRUE(stalled->WaitForDisconnect(10s));
  relay.queue.Close();
}

}  // namespace
}  // namespace tavrin_test
