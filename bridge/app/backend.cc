#include "bridge/app/backend.h"

#include <algorithm>
#include <optional>

#include "bridge/postgres/postgres_fanout.h"
#include "bridge/postgres/postgres_leases.h"
#include "bridge/postgres/postgres_pool.h"
#include "bridge/postgres/postgres_store.h"
#include "bridge/postgres/start_retry.h"

namespace bridge {

ConnectionShares connectionShares(std::size_t connections) {
  constexpr std::size_t kListeners = 2;
  // One for lease refreshes, one for publishing and reading stored events, where there is room.
  const std::size_t live = connections >= 6 ? 2 : 1;
  return {
      .registry = std::max<std::size_t>(1, connections - std::min(connections, kListeners + live)),
      .live = live};
}

namespace {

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
  PostgresBackend(std::string url, PostgresStart start, const nostr::Clock& clock, ProcessLog& log)
      : url_(std::move(url)),
        shares_(connectionShares(start.connections)),
        retry_{.stop = start.stop, .log = logger(log)},
        readiness_(start.readiness),
        liveUpdates_(start.liveUpdates),
        clock_(clock),
        log_(log) {}

  // Waits for the server while it cannot be reached.
  nostr::Result<std::unique_ptr<FeedRegistry>> OpenRegistry() override {
    const auto listening = signal("registry listener");
    const auto liveListening = liveUpdates_ != nullptr ? signal(kLiveListener) : nullptr;
    using Store = std::unique_ptr<KeyValueStore>;
    auto store = openRetrying<Store>(retry_, "the registry", [&]() -> nostr::Result<Store> {
      auto opened = openPostgresStore(PostgresOptions{
          .url = url_,
          .connections = shares_.registry,
          .clock = &clock_,
          .log = logger(log_),
          .listening = listening,
      });
      if (!opened || liveUpdates_ == nullptr) return opened;
      auto cluster = openCluster(*liveUpdates_, liveListening);
      if (!cluster) return std::unexpected(cluster.error());
      opened_ = std::move(*cluster);
      return opened;
    });
    if (!store) return std::unexpected(store.error());
    return FeedRegistry::Over(std::move(*store));
  }

  // What OpenRegistry opened for live updates, or else connects to the database (whose schema
  // the store has brought up to date) and starts listening, waiting for the server as the
  // registry does.
  nostr::Result<LiveCluster> OpenLiveCluster(std::chrono::seconds leasePeriod,
                                             quobin::EventQueue& updates) override {
    LiveCluster cluster;
    if (opened_) {
      cluster = std::move(*opened_);
      opened_.reset();
    } else {
      const auto listening = signal(kLiveListener);
      auto opened = openRetrying<LiveCluster>(retry_, "the live-update connections",
                                              [&] { return openCluster(updates, listening); });
      if (!opened) return opened;
      cluster = std::move(*opened);
    }
    cluster.leases = std::make_unique<PgFeedLeases>(
        *cluster.pool, std::chrono::duration_cast<std::chrono::milliseconds>(leasePeriod),
        leaseOwnerName(), logger(log_));
    return cluster;
  }

 private:
  nostr::Result<LiveCluster> openCluster(quobin::EventQueue& updates,
                                         const std::function<void(bool)>& listening) {
    LiveCluster cluster;
    auto pool = PgPool::Open(url_, shares_.live);
    if (!pool) return std::unexpected(pool.error());
    cluster.pool = std::move(*pool);
    auto fanOut = PgUpdateFanOut::Start(
        url_, *cluster.pool,
        [&updates](nostr::Event event) { return updates.Put(std::move(event)); }, logger(log_),
        listening);
    if (!fanOut) return std::unexpected(fanOut.error());
    cluster.publisher = std::move(*fanOut);
    return cluster;
  }

  // A listener's part of the instance's readiness.
  std::function<void(bool)> signal(std::string name) {
    if (readiness_ == nullptr) return [](bool) {};
    Readiness::Signal* part = &readiness_->Add(std::move(name));
    return [part](bool listening) { part->Set(listening); };
  }

  static std::function<void(std::string_view)> logger(ProcessLog& log) {
    ProcessLog* to = &log;
    return [to](std::string_view message) { to->Print(message); };
  }

  static constexpr char kLiveListener[] = "live updates listener";

  const std::string url_;
  const ConnectionShares shares_;
  const StartRetry retry_;
  Readiness* const readiness_;
  quobin::EventQueue* const liveUpdates_;
  std::optional<LiveCluster> opened_;  // by OpenRegistry, until OpenLiveCluster takes it
  const nostr::Clock& clock_;
  ProcessLog& log_;
};

}  // namespace

std::unique_ptr<Backend> chooseBackend(const std::string& registryDirectory,
                                       const std::string& registryUrl, PostgresStart start,
                                       const nostr::Clock& clock, ProcessLog& log) {
  if (registryUrl.empty()) return std::make_unique<LmdbBackend>(registryDirectory);
  return std::make_unique<PostgresBackend>(registryUrl, std::move(start), clock, log);
}

}  // namespace bridge
