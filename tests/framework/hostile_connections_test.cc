// Thousands of connections opened and dropped with a reset at every stage of a conversation:
// before the request, inside the handshake, inside a frame, right after a subscription. The
// server must keep serving while they are open, and afterwards give back every socket, every
// subscription and its memory.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_relay.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;

using tavrin_test::kSanitized;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Raises the descriptor limit as far as allowed; returns how many descriptors may be open.
std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

enum class Stage {
  kConnectOnly,       // TCP connection, nothing sent
  kHalfRequest,       // part of the HTTP request line
  kHandshakeDone,     // upgraded, nothing more
  kSubscribed,        // a REQ answered with EOSE
  kHalfFrameHeader,   // one byte of a frame header
  kHalfFramePayload,  // a frame announcing 100000 bytes, 1000 of them sent
  kHalfMessage,       // a REQ cut in the middle of its payload
};
constexpr Stage kStages[] = {Stage::kConnectOnly, Stage::kHalfRequest,     Stage::kHandshakeDone,
                             Stage::kSubscribed,  Stage::kHalfFrameHeader, Stage::kHalfFramePayload,
                             Stage::kHalfMessage};

// Brings a new connection to `stage`; false when the server did not play along.
bool openAt(RawClient& client, int port, Stage stage, int index) {
  if (!client.Connect(port)) return false;
  switch (stage) {
    case Stage::kConnectOnly:
      return true;
    case Stage::kHalfRequest:
      return client.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr");
    case Stage::kHandshakeDone:
      return client.Handshake();
    case Stage::kSubscribed: {
      // A filter of its own per connection, so every leftover subscription shows.
      char req[128];
      std::snprintf(req, sizeof req, R"(["REQ","s",{"authors":["%08x"]}])", index);
      if (!client.Handshake() || !client.SendText(req)) return false;
      auto reply = client.ReadText();
      return reply && reply->starts_with("[\"EOSE\"");
    }
    case Stage::kHalfFrameHeader:
      return client.Handshake() && client.SendRaw(std::string(1, '\x81'));
    case Stage::kHalfFramePayload: {
      const std::string frame = RawClient::Frame(0x1, std::string(1000, 'x'), 100000);
      return client.Handshake() && client.SendRaw(frame);
    }
    case Stage::kHalfMessage: {
      const std::string frame = RawClient::Frame(0x1, R"(["REQ","cut",{"kinds":[1]}])");
      return client.Handshake() && client.SendRaw(frame.substr(0, frame.size() - 10));
    }
  }
  return false;
}

using tavrin_test::eventually;

TEST(HostileConnections, AbruptDropsAtEveryStageLeakNothing) {
  const std::size_t descriptorLimit = raiseDescriptorLimit();
  // Each connection costs a descriptor on both ends, all in this process.
  const int held =
      static_cast<int>(std::min<std::size_t>(kSanitized ? 700 : 4000, (descriptorLimit - 200) / 2));
  const int rounds = 3;
  ASSERT_GT(held, 100) << "descriptor limit too low: " << descriptorLimit;

  TestRelay relay;
  ServerRunner runner(relay, quobin::ServerOptions{});
  ASSERT_NE(runner.port(), 0);
  const std::size_t baselineDescriptors = openDescriptors();
  std::size_t residentAfterFirstRound = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<RawClient> clients(held);
    int opened = 0;
    for (int i = 0; i < held; ++i) {
      const Stage stage = kStages[i % std::size(kStages)];
      if (openAt(clients[i], runner.port(), stage, round * held + i)) ++opened;
    }
    EXPECT_EQ(opened, held);

    // With all of them open, a well-behaved client is still served.
    auto probe = subscribedClient(runner.port(), R"(["REQ","probe",{"kinds":[0]}])");
    EXPECT_TRUE(probe.has_value());
    if (probe) probe->Reset();

    for (auto& client : clients) client.Reset();
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= baselineDescriptors; }, 20s))
        << openDescriptors() << " descriptors open, " << baselineDescriptors << " at start";
    EXPECT_TRUE(eventually([&] { return runner.server().ListeningFilters().empty(); }, 10s))
        << runner.server().ListeningFilters().size() << " subscriptions left";
    if (round == 0) residentAfterFirstRound = residentBytes();
  }

  if (!kSanitized) {
    // After the first round has warmed the allocator, later rounds reuse its memory.
    const std::size_t grown = residentBytes() - std::min(residentBytes(), residentAfterFirstRound);
    EXPECT_LT(grown, 32u << 20) << "resident memory grew by " << grown << " bytes";
  }
  std::printf("held %d connections at once, %d rounds\n", held, rounds);
}

}  // namespace
}  // namespace tavrin_hostile
