#pragma once
// The event parts of the relay, wired as the relay wires them, over a memory store and fakes:
// the query store (what REQs are answered from) and the update pass over the same lookup, event
// maker and last-emitted times. For the tests of queries and the update pass, which need no
// relay around them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/core/event_policy.h"
#include "bridge/core/feed_keys.h"
#include "bridge/events/event_maker.h"
#include "bridge/events/event_signer.h"
#include "bridge/events/feed_lookup.h"
#include "bridge/events/last_emitted.h"
#include "bridge/events/query_store.h"
#include "bridge/events/signed_feeds.h"
#include "bridge/live/update_pass.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/first_seen_store.h"
#include "bridge/state/signature_store.h"
#include "framework/event_queue.h"
#include "framework/worker_pool.h"
#include "nostr/clock.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/memory_store.h"

namespace bridge_test {

// What a test may choose of the parts, as it would in RelaySettings.
struct EventPartsSettings {
  const bridge::EventPolicy* events = &bridge::EventPolicy::Of(bridge::EventMode::kClassic);
  size_t signatureCacheEntries = 100'000;
  const nostr::Clock* clock = &nostr::SystemClock::Instance();
  // The relays every feed's relay list names; empty: no relay lists.
  std::vector<std::string> relayList;
};

class EventParts {
 public:
  explicit EventParts(EventPartsSettings settings = {})
      : policy(*settings.events),
        clock_(*settings.clock),
        registry(open(bridge::FeedRegistry::Over(std::make_unique<SharedMemoryStore>(store)))),
        signer(settings.signatureCacheEntries, policy.strings, &helpers_, cores() - 1),
        signedFeeds_(signer, settings.signatureCacheEntries > 0, policy) {
    signatures_ = open(bridge::SignatureStore::Open(store));
    signer.UseStore(signatures_.get());
    if (policy.stableTimes) {
      firstSeen_ = open(bridge::FirstSeenStore::Open(store));
      signedFeeds_.UseFirstSeen(firstSeen_.get());
    }
    if (!settings.relayList.empty()) signedFeeds_.UseRelayList(settings.relayList);
    events_ = std::make_unique<bridge::EventMaker>(keys_, policy, firstSeen_.get(), signer);
    lookup_ = std::make_unique<bridge::FeedLookup>(*registry, feeds, log);
    queries_ = std::make_unique<bridge::QueryStore>(bridge::QueryStoreParts{
        .lookup = *lookup_,
        .signedFeeds = signedFeeds_,
        .events = *events_,
        .lastEmitted = lastEmitted,
        .clock = clock_,
    });
  }

  // What REQs are answered from.
  bridge::QueryStore& queries() { return *queries_; }
  // The parts publishing rebuilds feeds from.
  const bridge::FeedLookup& lookup() const { return *lookup_; }
  bridge::SignedFeeds& signedFeeds() { return signedFeeds_; }
  const bridge::EventMaker& events() const { return *events_; }

  // One update pass over `filters`, with a taker on the other side of the queue; the notes in
  // the order taken.
  std::vector<nostr::Event> Pass(const std::vector<nostr::Filter>& filters) {
    quobin::EventQueue updates;
    std::vector<nostr::Event> taken;
    std::thread taker([&] {
      while (auto event = updates.Take()) taken.push_back(std::move(*event));
    });
    bridge::runUpdatePass(
        bridge::UpdatePassParts{
            .lookup = *lookup_,
            .events = *events_,
            .lastEmitted = lastEmitted,
            .updates = updates,
            .log = log,
        },
        filters);
    updates.Close();
    taker.join();
    return taken;
  }

  const bridge::EventPolicy& policy;
  MemoryStore store;
  FakeFeedSource feeds;
  RecordingLog log;

 private:
  static size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
  template <typename T>
  static std::unique_ptr<T> open(nostr::Result<std::unique_ptr<T>> opened) {
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  const nostr::Clock& clock_;
  const bridge::FeedKeys keys_{kSecret};
  quobin::WorkerPool helpers_{cores(), cores(), std::chrono::seconds(10)};

 public:
  const std::unique_ptr<bridge::FeedRegistry> registry;
  bridge::LastEmittedMap lastEmitted;
  bridge::EventSigner signer;

 private:
  bridge::SignedFeeds signedFeeds_;
  std::unique_ptr<bridge::SignatureStore> signatures_;
  std::unique_ptr<bridge::FirstSeenStore> firstSeen_;
  std::unique_ptr<bridge::EventMaker> events_;
  std::unique_ptr<bridge::FeedLookup> lookup_;
  std::unique_ptr<bridge::QueryStore> queries_;
};

}  // namespace bridge_test
