// More WebSockets than the server allows: upgrades beyond the limit are answered 503 at once,
// while plain HTTP (the information document) keeps answering and a freed place is taken again.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/test_relay.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;
using tavrin_test::eventually;

constexpr char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr char kInformation[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/nostr+json\r\n"
    "Connection: close\r\n\r\n";

std::string exchange(int port, const char* request) {
  RawClient client;
  if (!client.Connect(port) || !client.SendRaw(request)) return {};
  return client.ReadRaw(2s);
}

TEST(HostileConnectionLimit, UpgradesBeyondTheLimitGet503WhileHttpKeepsAnswering) {
  constexpr int kLimit = 8;
  TestRelay relay;
  quobin::ServerOptions options;
  options.maxConnections = kLimit;
  ServerRunner runner(relay, options);
  ASSERT_NE(runner.port(), 0);

  std::vector<RawClient> open(kLimit);
  for (RawClient& client : open) {
    ASSERT_TRUE(client.Connect(runner.port()) && client.Handshake());
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto started = Clock::now();
    const std::string refused = exchange(runner.port(), kUpgrade);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\ntoo many connections")) << refused;
    EXPECT_LT(Clock::now() - started, 1s);
  }
  const auto started = Clock::now();
  const std::string information = exchange(runner.port(), kInformation);
  EXPECT_TRUE(information.starts_with("HTTP/1.1 200 OK\r\n")) << information;
  EXPECT_LT(Clock::now() - started, 1s);

  // The connections that were let in are served as before.
  ASSERT_TRUE(open[0].SendText(R"(["REQ","s",{"kinds":[1]}])"));
  auto eose = open[0].ReadText();
  ASSERT_TRUE(eose.has_value());
  EXPECT_EQ(*eose, "[\"EOSE\",\"s\"]\n");

  // A closed connection frees its place.
  open.back().Close();
  EXPECT_TRUE(eventually(
      [&] {
        RawClient again;
        return again.Connect(runner.port()) && again.Handshake();
      },
      5s));
}

}  // namespace
}  // namespace tavrin_hostile
