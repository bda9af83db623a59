// A relay's new block takes effect on the WebSockets already open: the sweep closes those whose
// address the gate now refuses (close code 1008), many at once and beside connections still
// being upgraded, while the others go on being answered; after the server is gone a sweep does
// nothing.
#include "framework/client_sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/client_address.h"
#include "framework/relay_contracts.h"
#include "framework/server.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using tavrin_test::CapturingLogger;
using tavrin_test::RunningServer;
using tavrin_test::TestRelay;
using tavrin_test::WsClient;

class GatedRelay final : public TestRelay, public quobin::ConnectionGate {
 public:
  bool RefusesAddress(const std::string& address) override {
    std::lock_guard lock(mutex_);
    return blocked_.contains(address);
  }
  void Block(const std::string& address) {
    std::lock_guard lock(mutex_);
    blocked_.insert(address);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> blocked_;
};

// A client the server takes for `address` (it trusts loopback's X-Forwarded-For).
std::unique_ptr<WsClient> clientOf(const RunningServer& server, const std::string& address) {
  return WsClient::Connect(server.addr(), nullptr, {{"X-Forwarded-For", address}});
}

bool answered(WsClient& client, const std::string& id) {
  if (!client.SendText(R"(["REQ",")" + id + R"(",{"kinds":[1]}])")) return false;
  auto reply = client.Receive();
  return reply && reply->find("\"EOSE\",\"" + id + "\"") != std::string::npos;
}

TEST(ClientSweep, ClosesTheConnectionsOfANewlyRefusedAddressAndOnlyThose) {
  GatedRelay relay;
  quobin::ServerOptions options;
  options.trustedProxies = *quobin::TrustedProxies::Parse("127.0.0.1");
  std::shared_ptr<quobin::ClientSweep> sweep;
  {
    RunningServer server(relay, std::make_shared<CapturingLogger>(), options);
    ASSERT_FALSE(server.addr().empty());
    sweep = server.server().Sweeper();
    std::vector<std::unique_ptr<WsClient>> blocked;
    for (int i = 0; i < 8; ++i) blocked.push_back(clientOf(server, "10.0.0.2"));
    auto bystander = clientOf(server, "10.0.0.3");
    ASSERT_NE(bystander, nullptr);
    for (auto& client : blocked) ASSERT_NE(client, nullptr);
    sweep->Sweep();  // nothing refused yet: nothing closed
    EXPECT_TRUE(answered(*bystander, "before"));
    EXPECT_TRUE(answered(*blocked[0], "before"));

    relay.Block("10.0.0.2");
    // Sweeps from several threads at once, while more clients connect.
    std::atomic<bool> connecting{true};
    std::thread newcomers([&] {
      while (connecting) (void)clientOf(server, "10.0.0.4");
    });
    std::vector<std::thread> sweepers;
    for (int i = 0; i < 4; ++i) sweepers.emplace_back([&] { sweep->Sweep(); });
    for (auto& thread : sweepers) thread.join();
    connecting = false;
    newcomers.join();
    for (auto& client : blocked) {
      EXPECT_FALSE(client->Receive(5s));
      EXPECT_EQ(client->CloseCode(), 1008);
    }
    EXPECT_TRUE(answered(*bystander, "after"));
    // A refused address is refused at the upgrade as before.
    EXPECT_EQ(clientOf(server, "10.0.0.2"), nullptr);
  }
  sweep->Sweep();  // the server is gone: nothing to do, nothing touched
}

}  // namespace
