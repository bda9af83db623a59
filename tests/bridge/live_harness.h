#pragma once
// Live updates for the scheduler's and the WebSub subscriber's tests, wired from their parts
// without a relay: real feed downloads from a LiveFeedServer through the feed client, the feed
// cache and the poller, a clock the test moves by hand, open subscriptions the test sets, and a
// taker that collects every event the scheduler puts into the update queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/core/event_policy.h"
#include "bridge/core/feed_keys.h"
#include "bridge/core/feed_leases.h"
#include "bridge/core/update_publisher.h"
#include "bridge/events/event_maker.h"
#include "bridge/events/event_signer.h"
#include "bridge/live/feed_scheduler.h"
#include "bridge/live/websub_subscriber.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/first_seen_store.h"
#include "bridge/state/schedule_store.h"
#include "feeds/curl_fetcher.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_parser.h"
#include "feeds/feed_poller.h"
#include "framework/event_queue.h"
#include "nostr/event.h"
#include "nostr/thread_annotations.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_store.h"
#include "tests/support/test_fetch_engine.h"

namespace bridge_test {

using namespace std::chrono_literals;

// Waits, bounded, until `done` holds; true when it did.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Leases that the test grants and takes back by hand, as instances sharing a registry pass
// them among themselves.
class HandLeases final : public bridge::FeedLeases {
 public:
  void Grant(const std::string& key) {
    nostr::MutexLock lock(mu_);
    granted_.insert(key);
  }
  void Revoke(const std::string& key) {
    nostr::MutexLock lock(mu_);
    granted_.erase(key);
  }
  bool Released(const std::string& key) const {
    nostr::MutexLock lock(mu_);
    return released_.contains(key);
  }
  bool Asked(const std::string& key) const {
    nostr::MutexLock lock(mu_);
    return asked_.contains(key);
  }

  std::unordered_set<std::string> Refresh(const std::unordered_set<std::string>& wanted) override {
    nostr::MutexLock lock(mu_);
    asked_.insert(wanted.begin(), wanted.end());
    std::unordered_set<std::string> owned;
    for (const std::string& key : wanted) {
      if (granted_.contains(key)) owned.insert(key);
    }
    return owned;
  }
  void Release(const std::vector<std::string>& keys) override {
    nostr::MutexLock lock(mu_);
    released_.insert(keys.begin(), keys.end());
  }
  bool Owns(const std::string& key) const override {
    nostr::MutexLock lock(mu_);
    return granted_.contains(key);
  }
  std::optional<std::chrono::milliseconds> RenewEvery() const override {
    return std::chrono::seconds(1);
  }
  bool HandsOver() const override { return true; }

 private:
  mutable nostr::Mutex mu_;
  std::unordered_set<std::string> granted_ GUARDED_BY(mu_);
  std::unordered_set<std::string> released_ GUARDED_BY(mu_);
  std::unordered_set<std::string> asked_ GUARDED_BY(mu_);
};

inline std::string feedKeyOf(const std::string& url) {
  return *nostr::publicKeyOf(bridge::privateKeyFromFeed(kSecret, url));
}

// The parts the relay wires in live mode, wired here without it: the registry (over a memory
// store the test keeps, so that two harnesses may share it, as two runs share a folder), the keys,
// the signer, the event maker, the schedule store, the scheduler and, with a hub client and
// PUBLIC_URL, the WebSub subscriber.
class LiveParts {
 public:
  LiveParts(const bridge::LiveUpdatePolicy& policy, MemoryStore& store,
            feeds::HttpPoster* hubClient, const bridge::EventPolicy& events,
            bridge::FeedLeases* leases, feeds::FeedPoller& poller, const nostr::Clock& clock,
            bridge::ProcessLog& log, quobin::EventQueue& updates,
            std::function<std::vector<nostr::Filter>()> listeningFilters)
      : signer_(100'000, events.strings), publisher_(updates) {
    auto registry = bridge::FeedRegistry::Over(std::make_unique<SharedMemoryStore>(store));
    EXPECT_TRUE(registry) << registry.error().message();
    registry_ = std::move(*registry);
    if (events.stableTimes) {
      auto firstSeen = bridge::FirstSeenStore::Open(registry_->store());
      EXPECT_TRUE(firstSeen) << firstSeen.error().message();
      firstSeen_ = std::move(*firstSeen);
    }
    maker_ = std::make_unique<bridge::EventMaker>(keys_, events, firstSeen_.get(), signer_);
    auto records = bridge::openScheduleStore(*registry_);
    EXPECT_TRUE(records) << records.error().message();
    records_ = std::move(*records);
    scheduler_ = std::make_unique<bridge::FeedScheduler>(
        bridge::FeedSchedulerParts{
            .events = *maker_,
            .registry = *registry_,
            .log = log,
            .listeningFilters = std::move(listeningFilters),
        },
        poller, *records_, policy, clock, leases != nullptr ? *leases : soleOwner_, publisher_);
    if (!policy.publicUrl.empty() && hubClient != nullptr) {
      webSub_ = std::make_unique<bridge::WebSubSubscriber>(keys_, *registry_, events.reading, log,
                                                           *hubClient, *scheduler_, policy, clock);
      scheduler_->SetHubFollower(webSub_.get());
    }
    scheduler_->Start();
  }
  ~LiveParts() { scheduler_->Stop(); }

  bridge::FeedRegistry& registry() const { return *registry_; }
  bridge::FeedScheduler* scheduler() const { return scheduler_.get(); }
  bridge::WebSubSubscriber* webSub() const { return webSub_.get(); }

 private:
  const bridge::FeedKeys keys_{kSecret};
  bridge::EventSigner signer_;
  bridge::SoleOwner soleOwner_;
  bridge::LocalUpdates publisher_;
  std::unique_ptr<bridge::FeedRegistry> registry_;
  std::unique_ptr<bridge::FirstSeenStore> firstSeen_;
  std::unique_ptr<bridge::EventMaker> maker_;
  std::unique_ptr<bridge::ScheduleStore> records_;
  std::unique_ptr<bridge::FeedScheduler> scheduler_;
  std::unique_ptr<bridge::WebSubSubscriber> webSub_;
};

// The poll client as the program makes it: the feed client's, ending at the policy's deadline.
inline feeds::FetchOptions pollClientOptions(const bridge::LiveUpdatePolicy& policy) {
  feeds::FetchOptions options = feeds::feedClientOptions();
  options.totalTimeout = policy.pollDeadline;
  return options;
}

struct LiveHarness {
  LiveHarness(
      bridge::LiveUpdatePolicy policy, MemoryStore& store, feeds::HttpPoster* hubClient = nullptr,
      const bridge::EventPolicy* events = &bridge::EventPolicy::Of(bridge::EventMode::kClassic),
      bridge::FeedLeases* leases = nullptr)
      : policy_(std::move(policy)),
        store_(store),
        hubClient_(hubClient),
        events_(*events),
        leases_(leases) {}

  ~LiveHarness() {
    updates.Close();
    if (taker.joinable()) taker.join();
    live.reset();
  }

  // Registers `url` and returns its feed key.
  std::string Register(const std::string& url) {
    const std::string key = feedKeyOf(url);
    EXPECT_TRUE(live->registry().Set(key, bridge::encodeEntity(bridge::Entity{"", url})));
    return key;
  }

  void Subscribe(std::vector<nostr::Filter> open) {
    {
      nostr::MutexLock lock(mu);
      filters = std::move(open);
    }
    if (live != nullptr) live->scheduler()->Wake();
  }

  // Opens the registry, starts the scheduler, and the taker.
  void Start() {
    live = std::make_unique<LiveParts>(policy_, store_, hubClient_, events_, leases_, poller, clock,
                                       log, updates, [this] {
                                         nostr::MutexLock lock(mu);
                                         return filters;
                                       });
    taker = std::thread([this] {
      while (auto event = updates.Take()) {
        nostr::MutexLock lock(mu);
        events.push_back(std::move(*event));
      }
    });
  }

  std::vector<nostr::Event> Events() {
    nostr::MutexLock lock(mu);
    return events;
  }

  bool EventsReach(std::size_t count) {
    return eventually([&] { return Events().size() >= count; });
  }

  const bridge::LiveUpdatePolicy policy_;
  MemoryStore& store_;
  feeds::HttpPoster* const hubClient_;
  const bridge::EventPolicy& events_;
  bridge::FeedLeases* const leases_;
  tavrin_test::FakeClock clock;
  feeds::FeedCache cache{clock};
  feeds::CurlFetcher client{tavrin_test::testFetchEngine(), pollClientOptions(policy_)};
  feeds::FeedParser parser{client, cache};
  feeds::FeedPoller poller{client, cache, events_.reading};
  RecordingLog log;
  nostr::Mutex mu;
  std::vector<nostr::Filter> filters GUARDED_BY(mu);
  std::vector<nostr::Event> events GUARDED_BY(mu);
  quobin::EventQueue updates;
  std::unique_ptr<LiveParts> live;
  std::thread taker;
};

}  // namespace bridge_test
