// What the first-seen store costs an uncached REQ: one query of a 50-item feed whose items have
// no dates, read anew from its document (as after a download) and signed anew (no signature
// cache), by the nip01 policy with its first-seen store and by the same policy without it, in
// one run. The difference between the two is the store's share of the REQ.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bridge/app/feed_relay.h"
#include "bridge/core/entity.h"
#include "bridge/core/event_policy.h"
#include "bridge/core/feed_keys.h"
#include "bridge/state/feed_registry.h"
#include "feeds/feed_reader.h"
#include "feeds/feed_source.h"
#include "nostr/event.h"

namespace bridge {
namespace {

constexpr char kUrl[] = "http://feeds.example/feed.xml";
constexpr char kSecret[] = "bench secret";

// 50 undated items of about 300 bytes each, every one known by its guid.
std::string undatedFeed() {
  std::string doc =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Bench</title>"
      "<link>https://feeds.example/</link><description>A feed</description>";
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    doc += "<item><title>Post " + n + "</title><guid>urn:post:" + n +
           "</guid><link>https://feeds.example/" + n + "</link><description>&lt;p&gt;" +
           std::string(250, 'x') + " &amp;amp; more&lt;/p&gt;</description></item>";
  }
  return doc + "</channel></rss>";
}

// Reads the document on every call: each query meets a freshly downloaded feed.
class ReadingSource final : public feeds::FeedSource {
 public:
  nostr::Result<std::shared_ptr<const feeds::Feed>> parseFeed(const std::string&) override {
    auto feed = feeds::readFeed(document_);
    if (!feed) return std::unexpected(feed.error());
    return std::make_shared<const feeds::Feed>(std::move(*feed));
  }

 private:
  const std::string document_ = undatedFeed();
};

void runQueries(benchmark::State& state, const EventPolicy& policy) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("first-seen-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ReadingSource source;
  {
    auto registry = FeedRegistry::Open(dir.string());
    if (!registry) return state.SkipWithError("registry open failed");
    FeedRelay relay(RelaySettings{.secret = kSecret,
                                  .feeds = &source,
                                  .registry = registry->get(),
                                  .updateDelay = std::chrono::hours(24),
                                  .listeningFilters = [] { return std::vector<nostr::Filter>{}; },
                                  .signatureCacheEntries = 0,
                                  .events = &policy});
    if (!relay.Init()) state.SkipWithError("relay init failed");
    const std::string key = *nostr::publicKeyOf(privateKeyFromFeed(kSecret, kUrl));
    (void)(*registry)->Set(key, encodeEntity(Entity{"", kUrl}));
    nostr::Filter filter{.authors = std::vector<std::string>{key}};
    for (auto _ : state) {
      auto events = relay.Storage().QueryEvents(filter);
      if (!events || events->size() != 51) state.SkipWithError("wrong answer");
      benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}

void BM_UncachedReqWithFirstSeenStore(benchmark::State& state) {
  runQueries(state, EventPolicy::Of(EventMode::kNip01));
}

void BM_UncachedReqWithoutFirstSeenStore(benchmark::State& state) {
  static const EventPolicy withoutStore = [] {
    EventPolicy policy = EventPolicy::Of(EventMode::kNip01);
    policy.stableTimes = false;
    return policy;
  }();
  runQueries(state, withoutStore);
}

BENCHMARK(BM_UncachedReqWithoutFirstSeenStore)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_UncachedReqWithFirstSeenStore)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
}  // namespace bridge

BENCHMARK_MAIN();
