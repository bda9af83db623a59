// The relay beside WebSub hubs that verify every subscription with one lease (by default
// 2^63-1 seconds, the lease that once made renewals fall due at once, for ever): how often it
// asks the hubs again, and what that costs it.
//
//   lease_attack <tavrin binary> [seconds = 60] [feeds = 10] [lease = 9223372036854775807]
//                [POLL_MIN = 10]
//
// Starts the binary with UPDATES=live (POLL_MIN as given, POLL_MAX 3600) and PUBLIC_URL on
// loopback, one hub and one feed per `feeds`, subscribes to them all, waits for every hub's first
// verification and then watches for `seconds`. Prints the subscription requests after the first
// ones (and per minute), the threads (at the start of the watch and the most seen) and the peak
// resident memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hub_leases.h"
#include "tests/framework/hostile_ws_client.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: lease_attack <tavrin binary> [seconds] [feeds] [lease] [POLL_MIN]\n");
    return 2;
  }
  const char* binary = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int feeds = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::string lease = argc > 4 ? argv[4] : "9223372036854775807";
  const int pollMin = argc > 5 ? std::atoi(argv[5]) : 10;
  if (seconds < 1 || feeds < 1 || pollMin < 1 || pollMin > 3600) {
    std::fprintf(stderr, "seconds and feeds must be 1 or more, POLL_MIN from 1 to 3600\n");
    return 2;
  }

  bridge_test::HubLeases rig(std::vector<std::string>(static_cast<std::size_t>(feeds), lease));
  const int port = bridge_test::freeLoopbackPort();
  bridge_test::TempDir dir;
  bridge_test::TavrinProcess tavrin(dir.path().string(),
                                    bridge_test::HubLeases::Env(port, pollMin, 3600), binary);
  if (port == 0 || tavrin.Port() != port) {
    std::fprintf(stderr, "the relay did not start:\n%s", tavrin.allOutput().c_str());
    return 1;
  }
  const std::vector<std::string> keys = rig.Register(port);
  // A client that answers pings, so the subscription stays open however long the watch.
  tavrin_hostile::RawClient subscriber;
  if (!subscriber.Connect(port) || !subscriber.Handshake() ||
      !subscriber.SendText(bridge_test::HubLeases::NotesOf("all", keys))) {
    std::fprintf(stderr, "no subscription\n");
    return 1;
  }
  // The feeds were just read for the REQ, so their first polls come after POLL_MIN.
  const auto verifyBy = bridge_test::Clock::now() + std::chrono::seconds(pollMin) + 60s;
  for (std::size_t i = 0; i < rig.size(); ++i) {
    while (!rig.hub(i).WaitForVerifications(1, 0ms)) {
      if (bridge_test::Clock::now() > verifyBy) {
        std::fprintf(stderr, "hub %zu never verified:\n%s", i, tavrin.allOutput().c_str());
        return 1;
      }
      (void)subscriber.ReadText(200ms);
    }
  }
  const int first = rig.SubscribeRequests();
  const std::size_t startThreads = tavrin.Threads();
  std::size_t mostThreads = startThreads;
  const auto end = bridge_test::Clock::now() + std::chrono::seconds(seconds);
  while (bridge_test::Clock::now() < end) {
    (void)subscriber.ReadText(200ms);
    mostThreads = std::max(mostThreads, tavrin.Threads());
  }
  const int again = rig.SubscribeRequests() - first;
  std::printf(
      "lease %s, %d feeds, POLL_MIN %d, %d s: %d subscription requests after the first %d (%.1f "
      "per "
      "minute); threads %zu at the start, at most %zu; peak RSS %.1f MiB\n",
      lease.c_str(), feeds, pollMin, seconds, again, first, again * 60.0 / seconds, startThreads,
      mostThreads, static_cast<double>(tavrin.PeakResidentBytes()) / (1024 * 1024));
  return 0;
}
