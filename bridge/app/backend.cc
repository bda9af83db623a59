#include "bridge/app/backend.h"

#include "bridge/postgres/postgres_fanout.h"
#include "bridge/postgres/postgres_leases.h"
#include "bridge/postgres/postgres_pool.h"
#include "bridge/postgres/postgres_store.h"

namespace bridge {

namespace {

// One for lease refreshes, one for publishing and reading stored events.
constexpr size_t kLiveConnections = 2;

class LmdbBackend final : public Backend {
 public:
  explicit LmdbBackend(std::string directory) : directory_(std::move(directory)) {}

  nostr::Result<std::unique_ptr<FeedRegistry>> OpenRegistry() override {
    return FeedRegistry::Open(directory_);
  }

  nostr::Result<LiveCluster> OpenLiveCluster(std::chrono::seconds,
                                             quobin::EventQueue& updates) override {
    LiveCluster cluster;
    cluster.leases = std::make_unique<SoleOwner>();
    cluster.publisher = std::make_unique<LocalUpdates>(updates);
    return cluster;
  }

 private:
  const std::string directory_;
};

class PostgresBackend final : public Backend {
 public:
  PostgresBackend(std::string url, const nostr::Clock& clock, ProcessLog& log)
      : url_(std::move(url)), clock_(clock), log_(log) {}

  nostr::Result<std::unique_ptr<FeedRegistry>> OpenRegistry() override {
    auto store = openPostgresStore(PostgresOptions{
        .url = url_,
        .clock = &clock_,
        .log = logger(),
    });
    if (!store) return std::unexpected(store.error());
    return FeedRegistry::Over(std::move(*store));
  }

  // Connects to the database (whose schema the store has brought up to date) and starts
  // listening.
  nostr::Result<LiveCluster> OpenLiveCluster(std::chrono::seconds leasePeriod,
                                             quobin::EventQueue& updates) override {
    LiveCluster cluster;
    auto pool = PgPool::Open(url_, kLiveConnections);
    if (!pool) return std::unexpected(pool.error());
    cluster.pool = std::move(*pool);
    auto fanOut = PgUpdateFanOut::Start(
        url_, *cluster.pool,
        [&updates](nostr::Event event) { return updates.Put(std::move(event)); }, logger());
    if (!fanOut) return std::unexpected(fanOut.error());
    cluster.publisher = std::move(*fanOut);
    cluster.leases = std::make_unique<PgFeedLeases>(
        *cluster.pool, std::chrono::duration_cast<std::chrono::milliseconds>(leasePeriod),
        leaseOwnerName(), logger());
    return cluster;
  }

 private:
  std::function<void(std::string_view)> logger() const {
    ProcessLog* log = &log_;
    return [log](std::string_view message) { log->Print(message); };
  }

  const std::string url_;
  const nostr::Clock& clock_;
  ProcessLog& log_;
};

}  // namespace

std::unique_ptr<Backend> chooseBackend(const std::string& registryDirectory,
                                       const std::string& registryUrl, const nostr::Clock& clock,
                                       ProcessLog& log) {
  if (registryUrl.empty()) return std::make_unique<LmdbBackend>(registryDirectory);
  return std::make_unique<PostgresBackend>(registryUrl, clock, log);
}

}  // namespace bridge
