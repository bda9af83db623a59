// One client address against the others at the framework's front: WebSockets beyond its bound
// are answered 429 while other addresses connect, and its requests to a route with a
// per-address bound wait their turn without keeping another address's request waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/test_relay.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;
using tavrin_test::eventually;

constexpr char kAttacker[] = "127.0.0.2";

// The status line of a handshake from `source` with `extra` header lines; the client stays
// open in `client`.
std::string handshake(RawClient& client, int port, const char* source,
                      const std::string& extra = "") {
  if (!client.Connect(port, 0, source)) return "";
  if (!client.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n" +
                      extra + "\r\n")) {
    return "";
  }
  std::string answer;
  for (const auto deadline = Clock::now() + 2s;
       answer.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline;) {
    answer += client.ReadRaw(20ms);
  }
  return answer.substr(0, answer.find("\r\n"));
}

TEST(HostileAddressBounds, WebSocketsBeyondAnAddresssBoundGet429WhileOthersConnect) {
  TestRelay relay;
  quobin::ServerOptions options;
  options.maxConnectionsPerAddress = 2;
  options.trustedProxies = *quobin::TrustedProxies::Parse("127.0.0.3");
  ServerRunner runner(relay, options);
  ASSERT_NE(runner.port(), 0);

  std::vector<RawClient> held(2);
  for (RawClient& client : held) {
    ASSERT_EQ(handshake(client, runner.port(), kAttacker), "HTTP/1.1 101 Switching Protocols");
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    RawClient refused;
    ASSERT_TRUE(refused.Connect(runner.port(), 0, kAttacker));
    ASSERT_TRUE(
        refused.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: "
                        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    EXPECT_EQ(refused.ReadRaw(2s),
              "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 38\r\nConnection: close\r\n\r\ntoo many connections from this "
              "address");
  }
  // Another address connects and is served; the attacker's header claims change nothing.
  RawClient other;
  ASSERT_EQ(handshake(other, runner.port(), "127.0.0.1"), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(other.SendText(R"(["REQ","s",{"kinds":[1]}])"));
  EXPECT_EQ(other.ReadText().value_or(""), "[\"EOSE\",\"s\"]\n");
  RawClient forged;
  EXPECT_EQ(handshake(forged, runner.port(), kAttacker, "X-Forwarded-For: 127.0.0.9\r\n"),
            "HTTP/1.1 429 Too Many Requests");
  // Behind the trusted proxy each forwarded client has its own bound.
  std::vector<RawClient> proxied(3);
  EXPECT_EQ(handshake(proxied[0], runner.port(), "127.0.0.3", "X-Forwarded-For: 127.0.0.9\r\n"),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(handshake(proxied[1], runner.port(), "127.0.0.3", "X-Forwarded-For: 127.0.0.9\r\n"),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(handshake(proxied[2], runner.port(), "127.0.0.3", "X-Forwarded-For: 127.0.0.9\r\n"),
            "HTTP/1.1 429 Too Many Requests");

  // A connection that ends gives its place back to its address.
  held.back().Close();
  EXPECT_TRUE(eventually(
      [&] {
        RawClient again;
        return handshake(again, runner.port(), kAttacker) == "HTTP/1.1 101 Switching Protocols";
      },
      5s));
}

// Holds the route's handlers until opened; bounded, so a failed test cannot hang.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return open_; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(HostileAddressBounds, AnAddresssRequestsToABoundedRouteWaitTheirTurnAlone) {
  Latch latch;
  tavrin_test::TestRelay relay;
  relay.onInitialized = [&latch](quobin::Server& server) {
    server.Router().Handle(
        "/slow",
        [&latch](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
          if (request.clientAddress == kAttacker) latch.Wait();
          response.body = "done for " + request.clientAddress;
        },
        {}, quobin::RouteWork::kMayBlock, 2);
  };
  ServerRunner runner(relay, {}, [] {});
  ASSERT_NE(runner.port(), 0);
  constexpr char kRequest[] = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  // Ten slow requests from one address: two run, eight wait.
  std::vector<RawClient> slow(10);
  for (RawClient& client : slow) {
    ASSERT_TRUE(client.Connect(runner.port(), 0, kAttacker) && client.SendRaw(kRequest));
  }
  ASSERT_TRUE(eventually([&] { return latch.waiting() == 2; }, 10s));
  // Another address is answered at once, while the attacker's others still wait.
  for (int round = 0; round < 3; ++round) {
    RawClient normal;
    ASSERT_TRUE(normal.Connect(runner.port()) && normal.SendRaw(kRequest));
    const auto started = Clock::now();
    EXPECT_TRUE(normal.ReadRaw(2s).ends_with("done for 127.0.0.1"));
    EXPECT_LT(Clock::now() - started, 1s);
  }
  EXPECT_EQ(latch.waiting(), 2);

  latch.Open();
  for (RawClient& client : slow) {
    EXPECT_TRUE(client.ReadRaw(10s).ends_with("done for 127.0.0.2"));
  }
  EXPECT_EQ(latch.waiting(), 10);
}

}  // namespace
}  // namespace tavrin_hostile
