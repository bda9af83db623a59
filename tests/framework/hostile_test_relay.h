#pragma once
// A minimal relay for the framework's fault tests and a runner that serves it on 127.0.0.1 at
// a port of the system's choice. The relay accepts every event, stores nothing, answers every
// query with no events and injects what the test puts into its queue. The runner stops the
// server in its destructor; every wait is bounded.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/relay_contracts.h"
#include "framework/server.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/eventually.h"
#include "tests/support/null_relay.h"

namespace tavrin_hostile {

class SilentLogger final : public quobin::Logger {
 public:
  void Errorf(std::string_view) override {}
  void Infof(std::string_view) override {}
  void Warningf(std::string_view) override {}
};

class TestRelay final : public tavrin_test::NullRelay, public quobin::Injector {
 public:
  TestRelay() : NullRelay("hostile-test") {}
  quobin::EventQueue& InjectEvents() override { return queue; }

  quobin::EventQueue queue;
};

// Serves `relay` on 127.0.0.1:0 from a thread of its own; `beforeStop` runs first in the
// destructor (closing the relay's queue, opening a test's gate).
class ServerRunner {
 public:
  ServerRunner(TestRelay& relay, quobin::ServerOptions options)
      : ServerRunner(relay, options, [&relay] { relay.queue.Close(); }) {}
  ServerRunner(quobin::Relay& relay, quobin::ServerOptions options,
               std::function<void()> beforeStop)
      : beforeStop_(std::move(beforeStop)) {
    server_ = quobin::NewServer("127.0.0.1:0", relay, options);
    server_->Log = std::make_shared<SilentLogger>();
    thread_ = std::thread([this] { (void)server_->Start(); });
    (void)tavrin_test::eventually(
        [this] {
          port_ = portOf(server_->Addr());
          return port_ != 0;
        },
        std::chrono::seconds(10));
  }
  ~ServerRunner() {
    beforeStop_();
    (void)server_->Shutdown(Clock::now() + std::chrono::seconds(5));
    thread_.join();
  }

  // 0 when the server did not bind within the start-up bound.
  int port() const { return port_; }
  quobin::Server& server() { return *server_; }

 private:
  std::function<void()> beforeStop_;
  std::unique_ptr<quobin::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A client that has subscribed with `req` and read its EOSE; nullopt when that failed.
inline std::optional<RawClient> subscribedClient(int port, std::string_view req,
                                                 int receiveBuffer = 0) {
  RawClient client;
  if (!client.Connect(port, receiveBuffer) || !client.Handshake() || !client.SendText(req)) {
    return std::nullopt;
  }
  auto reply = client.ReadText();
  if (!reply || !reply->starts_with("[\"EOSE\"")) return std::nullopt;
  return client;
}

}  // namespace tavrin_hostile
