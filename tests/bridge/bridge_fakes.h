#pragma once
// Fakes and helpers shared by the bridge's unit tests: a feed source and an HTTP fetcher with
// canned answers, a recording process log, a temporary directory, and a relay wired to them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/app/feed_relay.h"
#include "bridge/core/process_log.h"
#include "bridge/core/prometheus_metrics.h"
#include "bridge/state/feed_registry.h"
#include "feeds/feed_source.h"
#include "feeds/http_fetcher.h"
#include "nostr/clock.h"
#include "tests/support/memory_store.h"

namespace bridge_test {

class FakeFeedSource final : public feeds::FeedSource {
 public:
  void Add(const std::string& url, feeds::Feed feed) {
    std::lock_guard lock(mu_);
    feeds_[url] = std::make_shared<const feeds::Feed>(std::move(feed));
  }
  nostr::Result<std::shared_ptr<const feeds::Feed>> parseFeed(const std::string& url) override {
    std::lock_guard lock(mu_);
    calls_.push_back(url);
    auto it = feeds_.find(url);
    if (it == feeds_.end()) return nostr::Fail("http error: 404 Not Found");
    return it->second;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // From now on requestFeed does not wait: each request is held until CompleteAll answers it.
  // A held request that is cancelled is answered at once, on the cancelling thread, with an
  // error.
  void Defer() {
    std::lock_guard lock(mu_);
    deferred_ = true;
  }
  feeds::PendingHandle requestFeed(const std::string& url, feeds::FeedDone done) override {
    {
      std::lock_guard lock(mu_);
      if (deferred_) {
        auto held = std::make_shared<Held>(url, std::move(done), *this);
        held_.push_back(held);
        return held;
      }
    }
    return FeedSource::requestFeed(url, std::move(done));
  }
  // Answers every held request with what parseFeed gives, on this thread.
  void CompleteAll() {
    std::vector<std::shared_ptr<Held>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (const auto& request : held) request->Answer(parseFeed(request->url));
  }
  std::size_t HeldCount() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  int Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  struct Held final : feeds::PendingCall {
    Held(std::string url, feeds::FeedDone done, FakeFeedSource& source)
        : url(std::move(url)), done(std::move(done)), source(source) {}
    void Answer(nostr::Result<std::shared_ptr<const feeds::Feed>> result) {
      if (answered.exchange(true)) return;
      done(std::move(result));
    }
    void Cancel() override {
      {
        std::lock_guard lock(source.mu_);
        ++source.cancelled_;
        std::erase_if(source.held_, [this](const auto& held) { return held.get() == this; });
      }
      Answer(nostr::Fail("cancelled"));
    }
    const std::string url;
    const feeds::FeedDone done;
    FakeFeedSource& source;
    std::atomic<bool> answered{false};
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const feeds::Feed>> feeds_;
  std::vector<std::string> calls_;
  bool deferred_ = false;
  std::vector<std::shared_ptr<Held>> held_;
  int cancelled_ = 0;
};

class FakeFetcher final : public feeds::HttpFetcher {
 public:
  void Add(const std::string& url, feeds::HttpResponse response) {
    std::lock_guard lock(mu_);
    responses_[url] = std::move(response);
  }
  nostr::Result<feeds::HttpResponse> Get(const std::string& url) override {
    std::lock_guard lock(mu_);
    auto it = responses_.find(url);
    if (it == responses_.end()) return nostr::Fail("connection refused");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, feeds::HttpResponse> responses_;
};

class RecordingLog final : public bridge::ProcessLog {
 public:
  void Print(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr char kSecret[] = "test secret";

// The value of the unlabelled metric `name` in a scrape of `metrics`; -1 when it is not there.
inline double scraped(const bridge::Metrics& metrics, const std::string& name) {
  const std::string text = "\n" + metrics.Scrape();
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

// A relay over fakes, initialised with kSecret and the harness's registry over a memory store,
// which the test reads and writes beside the relay.
struct RelayHarness {
  explicit RelayHarness(bridge::RelaySettings extra = {}) {
    auto opened = bridge::FeedRegistry::Over(std::make_unique<SharedMemoryStore>(store));
    EXPECT_TRUE(opened) << opened.error().message();
    registry = std::move(*opened);
    extra.registry = registry.get();
    extra.secret = kSecret;
    extra.feeds = &feeds;
    extra.discovery = &discovery;
    extra.log = &log;
    // No pass unless a test asks for one: by a shorter delay, or by a clock of its own.
    if (extra.updateDelay == std::chrono::seconds(1200) &&
        extra.clock == &nostr::SystemClock::Instance()) {
      extra.updateDelay = std::chrono::hours(24);
    }
    if (!extra.listeningFilters) {
      extra.listeningFilters = [] { return std::vector<nostr::Filter>{}; };
    }
    relay = std::make_unique<bridge::FeedRelay>(std::move(extra));
    auto init = relay->Init();
    EXPECT_TRUE(init.has_value()) << (init ? "" : init.error().message());
  }

  FakeFeedSource feeds;
  FakeFetcher discovery;
  RecordingLog log;
  MemoryStore store;
  std::unique_ptr<bridge::FeedRegistry> registry;
  std::unique_ptr<bridge::FeedRelay> relay;
};

}  // namespace bridge_test
