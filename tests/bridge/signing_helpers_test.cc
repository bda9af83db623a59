// The signing helpers: every item of a batch done once, whatever its size and however many
// callers share the helpers, and the signer's batches the bytes of signing one by one.
#include "bridge/events/signing_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bridge/core/feed_keys.h"
#include "bridge/events/event_signer.h"
#include "framework/worker_pool.h"
#include "tests/support/eventually.h"
#include "tests/support/memory_store.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBatchSizes[] = {0, 1, 2, 8, 9, 51, 1000};

// Runs batches of every size from `callers` threads at once; each item must be done once.
void runEverySizeFrom(SigningHelpers& helpers, size_t callers) {
  std::vector<std::thread> threads;
  std::atomic<size_t> wrong{0};
  for (size_t c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (size_t n : kBatchSizes) {
          std::vector<std::atomic<int>> done(n);
          helpers.Run(n, 4, [&](size_t begin, size_t end) {
            if (begin >= end || end > n) ++wrong;
            for (size_t i = begin; i < end; ++i) ++done[i];
          });
          for (size_t i = 0; i < n; ++i) {
            if (done[i].load() != 1) ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(SigningHelpers, EveryItemOnceForEveryBatchSizeAndManyCallers) {
  quobin::WorkerPool pool(3, 3, 10s);
  SigningHelpers helpers(pool, 3);
  runEverySizeFrom(helpers, 1);
  runEverySizeFrom(helpers, 5);
}

TEST(SigningHelpers, CallersFinishAloneWhenTheHelpersCannotStart) {
  // One pool thread for three helper loops: two cannot start while the first runs. Batches
  // still finish, and once the helpers end, the loops left queued give the thread back.
  quobin::WorkerPool pool(1, 1, 10s);
  {
    SigningHelpers helpers(pool, 3);
    runEverySizeFrom(helpers, 3);
  }
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  EXPECT_TRUE(tavrin_test::eventually([&] { return ran.load(); }));
}

nostr::Event note(const std::string& pubkey, size_t n) {
  nostr::Event event;
  event.pubkey = pubkey;
  event.created_at = nostr::Timestamp::FromUnix(1'700'000'000 + static_cast<int64_t>(n));
  event.kind = 1;
  event.content = "note " + std::to_string(n);
  return event;
}

TEST(SigningHelpers, SignerBatchesAreTheBytesOfSigningOneByOne) {
  quobin::WorkerPool pool(3, 3, 10s);
  bridge_test::MemoryStore memory;
  auto signatures = SignatureStore::Open(memory);
  ASSERT_TRUE(signatures);
  EventSigner uncached(0, nostr::EventStrings::kClassic, &pool, 1);
  EventSigner stored(100, nostr::EventStrings::kClassic, &pool, 2);
  stored.UseStore(signatures->get());
  const std::string keys[] = {privateKeyFromFeed("s", "https://a/feed"),
                              privateKeyFromFeed("s", "https://b/feed")};
  std::vector<std::thread> callers;
  std::atomic<size_t> wrong{0};
  for (const std::string& key : keys) {
    callers.emplace_back([&, key] {
      const std::string pubkey = *nostr::publicKeyOf(key);
      for (EventSigner* signer : {&uncached, &stored}) {
        for (size_t n : kBatchSizes) {
          std::vector<nostr::Event> events;
          for (size_t i = 0; i < std::min<size_t>(n, 120); ++i) events.push_back(note(pubkey, i));
          std::vector<nostr::Event> expected = events;
          for (nostr::Event& event : expected) {
            (void)nostr::signEvent(event, key, nostr::EventStrings::kClassic);
          }
          signer->SignAll(events, key);
          if (events != expected) ++wrong;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
}  // namespace bridge
