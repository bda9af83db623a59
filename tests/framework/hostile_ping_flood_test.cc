// A peer that sends pings as fast as it can and reads nothing: its pongs count toward the
// slow-consumer bound and, while more than a few are unsent, its connection is not read, so
// the pings stay in the network's buffers. Memory stays flat and other clients are served.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_relay.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(HostilePingFlood, PongsOfAPeerThatDoesNotReadStayBounded) {
  TestRelay relay;
  ServerRunner runner(relay, quobin::ServerOptions{});
  ASSERT_NE(runner.port(), 0);
  RawClient flood;
  ASSERT_TRUE(flood.Connect(runner.port(), 4096) && flood.Handshake());
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += RawClient::Frame(0x9, std::string(125, 'p'));

  const std::size_t before = residentBytes();
  constexpr std::size_t kOffered = 64u << 20;  // about half a million pings
  const std::size_t sent = flood.SendRepeatedUntil(pings, Clock::now() + 3s, kOffered);

  // Reading stopped once the pongs piled up: most of what was offered was never taken.
  // (Counting pongs toward the bound alone would let it take some 15 MiB before closing it.)
  EXPECT_LT(sent, 12u << 20) << sent << " bytes of pings taken";
  const std::size_t grown = residentBytes() - std::min(residentBytes(), before);
  // Sanitizers keep freed memory in quarantine: the bound holds only without them.
  if (!tavrin_test::kSanitized) {
    EXPECT_LT(grown, 4u << 20) << "resident memory grew by " << grown << " bytes";
  }

  const auto started = Clock::now();
  auto probe = subscribedClient(runner.port(), R"(["REQ","probe",{"kinds":[1]}])");
  EXPECT_TRUE(probe.has_value());
  EXPECT_LT(Clock::now() - started, 1s);
  std::printf("%zu bytes of pings taken, resident memory grew by %zu KiB\n", sent, grown >> 10);
}

}  // namespace
}  // namespace tavrin_hostile
