// A connection that sends messages faster than their queries finish: at most 16 of its message
// tasks are in flight, the rest wait unread in the network's buffers, in order, and none is
// lost. Another client is served meanwhile, and a peer that floods large messages without
// reading holds only a bounded amount of memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/eventually.h"
#include "tests/support/sanitized.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;

// Queries for kind 1 wait at a gate until the test opens it; all others answer at once.
class GatedRelay final : public tavrin_test::NullRelay {
 public:
  GatedRelay() : NullRelay("gated") {}

  nostr::Result<std::vector<nostr::Event>> QueryEvents(nostr::Filter& filter) override {
    if (!filter.kinds || std::ranges::find(*filter.kinds, 1) == filter.kinds->end()) {
      return std::vector<nostr::Event>{};
    }
    std::unique_lock lock(mutex_);
    ++waiting_;
    peak_ = std::max(peak_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    return std::vector<nostr::Event>{};
  }

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

std::string gatedReq(int n, std::size_t padding = 0) {
  return R"(["REQ","r)" + std::to_string(n) + R"(",{"kinds":[1]})" +
         (padding ? R"(,{"kinds":[1],"search":")" + std::string(padding, 'x') + "\"}" : "") + "]";
}

TEST(HostileMessageFlood, SixteenInFlightPerConnectionTheRestWaitInOrderAndNoneIsLost) {
  GatedRelay relay;
  ServerRunner runner(relay, {}, [&relay] { relay.Open(); });
  ASSERT_NE(runner.port(), 0);
  RawClient busy;
  ASSERT_TRUE(busy.Connect(runner.port()) && busy.Handshake());
  constexpr int kMessages = 100;
  std::string all;
  for (int i = 0; i < kMessages; ++i) all += RawClient::Frame(0x1, gatedReq(i));
  ASSERT_TRUE(busy.SendRaw(all));

  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.waiting() == 16; }));
  // The other 84 were not taken in while those wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay.peak(), 16);

  // Another client is served at once.
  const auto started = Clock::now();
  EXPECT_TRUE(subscribedClient(runner.port(), R"(["REQ","other",{"kinds":[2]}])").has_value());
  EXPECT_LT(Clock::now() - started, 1s);

  // Open the gate: every REQ gets its one EOSE, whatever the order they finish in.
  relay.Open();
  std::map<std::string, int> eose;
  for (int i = 0; i < kMessages; ++i) {
    auto reply = busy.ReadText(10s);
    ASSERT_TRUE(reply.has_value()) << "after " << i << " replies";
    ASSERT_TRUE(reply->starts_with(R"(["EOSE","r)")) << *reply;
    ++eose[*reply];
  }
  EXPECT_EQ(eose.size(), std::size_t{kMessages});
  for (const auto& [reply, count] : eose) EXPECT_EQ(count, 1) << reply;
  EXPECT_EQ(relay.peak(), 16);
}

TEST(HostileMessageFlood, LargeMessagesFromAPeerThatDoesNotReadStayBounded) {
  GatedRelay relay;
  ServerRunner runner(relay, {}, [&relay] { relay.Open(); });
  ASSERT_NE(runner.port(), 0);
  RawClient flood;
  ASSERT_TRUE(flood.Connect(runner.port(), 4096) && flood.Handshake());
  std::string batch;
  for (int i = 0; i < 8; ++i) batch += RawClient::Frame(0x1, gatedReq(i, 400'000));

  const std::size_t sent = flood.SendRepeatedUntil(batch, Clock::now() + 2s);
  // 16 messages in flight, one read and waiting, and what the socket buffers hold; without the
  // bound the reader would have taken the whole 2 s of sending.
  EXPECT_LT(sent, 40u << 20) << sent << " bytes taken";
  EXPECT_TRUE(tavrin_test::eventually([&] { return relay.waiting() == 16; }));
  EXPECT_EQ(relay.peak(), 16);

  const auto started = Clock::now();
  EXPECT_TRUE(subscribedClient(runner.port(), R"(["REQ","other",{"kinds":[2]}])").has_value());
  EXPECT_LT(Clock::now() - started, 1s);
  std::printf("%zu MiB of large messages taken\n", sent >> 20);
}

}  // namespace
}  // namespace tavrin_hostile
