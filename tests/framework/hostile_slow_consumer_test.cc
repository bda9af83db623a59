// A subscriber that stops reading must be dropped once its unsent bytes pass the bound, while
// the other subscribers keep receiving every event in order: the fan-out never waits on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/eventually.h"
#include "tests/support/test_relay.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;

nostr::Event bigNote(int index, std::size_t contentBytes) {
  nostr::Event event;
  event.pubkey = std::string(64, 'b');
  event.kind = 1;
  event.created_at = nostr::Timestamp::FromUnix(1700000000 + index);
  event.content = "note " + std::to_string(index) + " " + std::string(contentBytes, 'x');
  event.id = nostr::eventId(event, nostr::EventStrings::kClassic);
  return event;
}

// Reads `expected` EVENT messages for subscription `id` and checks that they come in order.
void readAll(RawClient& client, const std::string& id, int expected, std::atomic<int>& received,
             bool* inOrder) {
  *inOrder = true;
  const std::string head = "[\"EVENT\",\"" + id + "\",";
  while (received < expected) {
    auto message = client.ReadText(20s);
    if (!message) return;
    if (!message->starts_with(head)) continue;
    const std::string marker = "note " + std::to_string(received.load()) + " ";
    if (message->find(marker) == std::string::npos) *inOrder = false;
    ++received;
  }
}

// Waits, bounded, until every reader has received at least `count` events.
bool readersReached(const std::vector<std::atomic<int>>& received, int count) {
  return tavrin_test::eventually(
      [&] {
        for (const auto& got : received) {
          if (got < count) return false;
        }
        return true;
      },
      20s);
}

using tavrin_test::eventually;

TEST(HostileSlowConsumer, StalledReaderIsDroppedAndOthersGetEveryEvent) {
  struct Case {
    const char* name;
    int events;
    std::size_t contentBytes;
    std::size_t maxQueuedBytes;
    int window;  // events a reader may lag behind the producer: less than the bound holds
  };
  // The kernel buffers of a loopback connection hold megabytes, so the events together must
  // outgrow them and the queue bound by far.
  const Case cases[] = {
      {"many large events, small bound", 400, 64 * 1024, 256 * 1024, 2},
      {"more smaller events, larger bound", 2000, 16 * 1024, 2 * 1024 * 1024, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    quobin::ServerOptions options;
    options.maxQueuedBytes = c.maxQueuedBytes;
    ServerRunner runner(relay, options);
    ASSERT_NE(runner.port(), 0);

    // Every client subscribes with a filter of its own, so registrations and removals show in
    // the distinct filters of the process.
    auto stalled = subscribedClient(runner.port(), R"(["REQ","stalled",{"kinds":[1,7]}])", 4096);
    ASSERT_TRUE(stalled.has_value());
    std::vector<RawClient> readers;
    for (const char* req :
         {R"(["REQ","live",{"kinds":[1]}])", R"(["REQ","live",{"kinds":[1,2]}])"}) {
      auto reader = subscribedClient(runner.port(), req);
      ASSERT_TRUE(reader.has_value());
      readers.push_back(std::move(*reader));
    }
    // A subscription is registered after its EOSE went out; events come only once all three are.
    ASSERT_TRUE(eventually([&] { return runner.server().ListeningFilters().size() == 3; }));

    // A reader that keeps up is never dropped, however fast the producer: the producer waits
    // for the readers, never for the stalled client.
    std::vector<std::atomic<int>> received(readers.size());
    std::vector<char> inOrder(readers.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      threads.emplace_back([&, i] {
        bool ordered = false;
        readAll(readers[i], "live", c.events, received[i], &ordered);
        inOrder[i] = ordered;
      });
    }
    for (int i = 0; i < c.events; ++i) {
      if (!readersReached(received, i - c.window)) {
        ADD_FAILURE() << "the readers fell behind at event " << i;
        break;
      }
      if (!relay.queue.Put(bigNote(i, c.contentBytes))) {
        ADD_FAILURE() << "the injector stopped taking events at " << i;
        break;
      }
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < readers.size(); ++i) {
      EXPECT_EQ(received[i].load(), c.events)
          << "reader " << i << (readers[i].peerClosed() ? " was closed by the server" : "");
      EXPECT_TRUE(inOrder[i]) << "reader " << i;
    }

    // Reading again, the stalled client finds what the kernel held, then the end of the
    // connection, well before it could have had every event.
    int stalledMessages = 0;
    EXPECT_TRUE(stalled->WaitClosed(10s, &stalledMessages));
    EXPECT_LT(stalledMessages, c.events);

    // Its subscription went with it.
    EXPECT_TRUE(eventually([&] { return runner.server().ListeningFilters().size() == 2; }))
        << runner.server().ListeningFilters().size() << " distinct filters";
  }
}

}  // namespace
}  // namespace tavrin_hostile
