// Registry lookups per second: LMDB (the default) against PostgreSQL behind the in-process
// lookup cache, cold (every lookup a query: the cache holds almost nothing) and warm (every
// key cached), on one thread and on four.
//
//   TAVRIN_BENCH_REGISTRY_URL=postgresql://... registry_lookup_bench
// Without the URL only the LMDB figures run. bench/cluster/cluster_bench starts a server and
// passes its URL.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/postgres/postgres_store.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/lmdb_store.h"

namespace {

constexpr int kFeeds = 10'000;

std::string keyOf(int n) {
  std::string key = std::to_string(n);
  return std::string(64 - key.size(), '0') + key;  // the length of a real registry key
}

const std::string kEntity = R"({"PrivateKey":"","URL":"https://blog.example.com/feed.xml"})";

struct Registries {
  std::filesystem::path dir;
  std::unique_ptr<bridge::FeedRegistry> lmdb;
  std::unique_ptr<bridge::FeedRegistry> cold;  // a cache too small to hit
  std::unique_ptr<bridge::FeedRegistry> warm;

  Registries() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lookup-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    lmdb = std::move(bridge::FeedRegistry::Open((dir / "db").string()).value());
    fill(*lmdb);
    if (const char* url = std::getenv("TAVRIN_BENCH_REGISTRY_URL")) {
      cold = open(url, 16);
      fill(*cold);
      warm = open(url, 1'000'000);
      for (int n = 0; n < kFeeds; ++n) (void)warm->Get(keyOf(n));
    }
  }
  ~Registries() { std::filesystem::remove_all(dir); }

  static std::unique_ptr<bridge::FeedRegistry> open(const char* url, size_t cacheEntries) {
    auto store = bridge::openPostgresStore(
        bridge::PostgresOptions{.url = url, .connections = 8, .cacheEntries = cacheEntries});
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      std::exit(1);
    }
    return std::move(bridge::FeedRegistry::Over(std::move(*store)).value());
  }
  static void fill(bridge::FeedRegistry& registry) {
    for (int n = 0; n < kFeeds; ++n) (void)registry.Set(keyOf(n), kEntity);
  }
};

Registries& registries() {
  static Registries instance;
  return instance;
}

void lookups(benchmark::State& state, bridge::FeedRegistry* registry) {
  if (registry == nullptr) {
    state.SkipWithError("TAVRIN_BENCH_REGISTRY_URL is not set");
    return;
  }
  std::vector<std::string> keys;
  for (int n = 0; n < kFeeds; ++n)
    keys.push_back(keyOf((n * 7919 + state.thread_index()) % kFeeds));
  size_t i = 0;
  for (auto _ : state) {
    auto value = registry->Get(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(value);
  }
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LmdbLookup(benchmark::State& state) { lookups(state, registries().lmdb.get()); }
void BM_PostgresColdLookup(benchmark::State& state) { lookups(state, registries().cold.get()); }
void BM_PostgresWarmLookup(benchmark::State& state) { lookups(state, registries().warm.get()); }

BENCHMARK(BM_LmdbLookup)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PostgresColdLookup)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PostgresWarmLookup)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
