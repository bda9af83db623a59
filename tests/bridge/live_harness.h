#pragma once
// A relay in live-update mode for the scheduler's and the WebSub subscriber's tests: real feed
// downloads from a LiveFeedServer through the feed client, the feed cache and the poller, a
// clock the test moves by hand, open subscriptions the test sets, and a taker that collects
// every event the relay puts into its update queue.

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

#include "bridge/app/feed_relay.h"
#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/core/feed_leases.h"
#include "bridge/live/feed_scheduler.h"
#include "feeds/curl_fetcher.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_parser.h"
#include "feeds/feed_poller.h"
#include "nostr/event.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/fake_clock.h"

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
    std::lock_guard lock(mu_);
    granted_.insert(key);
  }
  void Revoke(const std::string& key) {
    std::lock_guard lock(mu_);
    granted_.erase(key);
  }
  bool Released(const std::string& key) const {
    std::lock_guard lock(mu_);
    return released_.contains(key);
  }
  bool Asked(const std::string& key) const {
    std::lock_guard lock(mu_);
    return asked_.contains(key);
  }

  std::unordered_set<std::string> Refresh(const std::unordered_set<std::string>& wanted) override {
    std::lock_guard lock(mu_);
    asked_.insert(wanted.begin(), wanted.end());
    std::unordered_set<std::string> owned;
    for (const std::string& key : wanted) {
      if (granted_.contains(key)) owned.insert(key);
    }
    return owned;
  }
  void Release(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    released_.insert(keys.begin(), keys.end());
  }
  bool Owns(const std::string& key) const override {
    std::lock_guard lock(mu_);
    return granted_.contains(key);
  }
  std::optional<std::chrono::milliseconds> RenewEvery() const override { return std::chrono::seconds(1); }
  bool HandsOver() const override { return true; }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> granted_;
  std::unordered_set<std::string> released_;
  std::unordered_set<std::string> asked_;
};

inline std::string feedKeyOf(const std::string& url) {
  return *nostr::publicKeyOf(bridge::privateKeyFromFeed(kSecret, url));
}

struct LiveHarness {
  LiveHarness(
      bridge::LiveUpdatePolicy policy, const std::filesystem::path& dbDir,
      feeds::HttpPoster* hubClient = nullptr,
      const bridge::EventPolicy* events = &bridge::EventPolicy::Of(bridge::EventMode::kClassic),
      bridge::FeedLeases* leases = nullptr) {
    bridge::RelaySettings settings;
    settings.secret = kSecret;
    settings.feeds = &parser;
    settings.discovery = &discovery;
    settings.log = &log;
    settings.registryDirectory = dbDir.string();
    settings.clock = &clock;
    settings.listeningFilters = [this] {
      std::lock_guard lock(mu);
      return filters;
    };
    settings.liveUpdates = std::move(policy);
    settings.poller = &poller;
    settings.hubClient = hubClient;
    settings.events = events;
    settings.leases = leases;
    relay = std::make_unique<bridge::FeedRelay>(std::move(settings));
  }

  ~LiveHarness() {
    relay->updates().Close();
    if (taker.joinable()) taker.join();
    relay.reset();
  }

  // Registers `url` and returns its feed key.
  std::string Register(const std::string& url) {
    const std::string key = feedKeyOf(url);
    EXPECT_TRUE(relay->registry().Set(key, bridge::encodeEntity(bridge::Entity{"", url})));
    return key;
  }

  void Subscribe(std::vector<nostr::Filter> open) {
    {
      std::lock_guard lock(mu);
      filters = std::move(open);
    }
    if (relay->scheduler() != nullptr) relay->scheduler()->Wake();
  }

  // Init (opens the registry, starts the scheduler) and the taker.
  void Start() {
    auto init = relay->Init();
    ASSERT_TRUE(init) << init.error().message();
    taker = std::thread([this] {
      while (auto event = relay->updates().Take()) {
        std::lock_guard lock(mu);
        events.push_back(std::move(*event));
      }
    });
  }

  std::vector<nostr::Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  bool EventsReach(std::size_t count) {
    return eventually([&] { return Events().size() >= count; });
  }

  tavrin_test::FakeClock clock;
  feeds::FeedCache cache{clock};
  feeds::CurlFetcher client{feeds::feedClientOptions()};
  feeds::FeedParser parser{client, cache};
  feeds::FeedPoller poller{client, cache};
  FakeFetcher discovery;
  RecordingLog log;
  std::mutex mu;
  std::vector<nostr::Filter> filters;  // GUARDED_BY(mu)
  std::vector<nostr::Event> events;    // GUARDED_BY(mu)
  std::unique_ptr<bridge::FeedRelay> relay;
  std::thread taker;
};

}  // namespace bridge_test
