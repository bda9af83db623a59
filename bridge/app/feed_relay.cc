#include "bridge/app/feed_relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "bridge/app/env_config.h"
#include "bridge/core/feed_keys.h"
#include "bridge/events/event_maker.h"
#include "bridge/events/feed_lookup.h"
#include "bridge/events/query_store.h"
#include "bridge/live/feed_scheduler.h"
#include "bridge/live/update_pass.h"
#include "bridge/live/websub_subscriber.h"
#include "bridge/postgres/postgres_store.h"
#include "bridge/state/schedule_store.h"
#include "bridge/web/api_routes.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/web_context.h"
#include "bridge/web/web_handlers.h"
#include "framework/server.h"
#include "nostr/thread_annotations.h"

namespace bridge {

namespace {

void logAndExit(ProcessLog& log, std::string_view message) {
  log.Print(message);
  // Other threads may be running; end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

FeedRelay::FeedRelay(RelaySettings settings)
    : settings_(std::move(settings)),
      signingHelpers_(cores(), cores(), std::chrono::seconds(10)),
      signer_(settings_.signatureCacheEntries, settings_.events->strings, &signingHelpers_,
              cores() - 1),
      signedFeeds_(signer_, settings_.signatureCacheEntries > 0, *settings_.events),
      registrationBudget_(settings_.registrationsPerMinute, *settings_.clock) {
  if (settings_.metrics == nullptr) {
    ownMetrics_ = std::make_unique<Metrics>();
    settings_.metrics = ownMetrics_.get();
  }
  if (!settings_.fatal) {
    ProcessLog* log = settings_.log;
    settings_.fatal = [log](std::string_view message) { logAndExit(*log, message); };
  }
}

FeedRelay::~FeedRelay() {
  // Unblock a pending put, then stop and join the update task.
  updates_.Close();
  if (scheduler_) scheduler_->Stop();
  if (updateTask_.joinable()) {
    updateTask_.request_stop();
    updateTask_.join();
  }
}

bool FeedRelay::AcceptEvent(const nostr::Event&) { return false; }

std::string FeedRelay::Name() { return kRelayName; }

nostr::Status FeedRelay::failStart(const std::string& message) {
  settings_.fatal(message);
  return nostr::Fail(message);
}

nostr::Status FeedRelay::Init() {
  auto secret = requiredEnv("SECRET");
  if (!secret) {
    return std::unexpected(nostr::Error::Wrap("failed to process env config", secret.error()));
  }
  secret_ = std::move(*secret);
  if (secret_.empty()) {
    // Accepted, but every feed key then follows from its URL alone.
    settings_.log->Print("warning: SECRET is empty, so anyone can derive every feed's private key");
  }
  auto db = openRegistry();
  if (!db) return failStart("failed to open db: " + db.error().message());
  db_ = std::move(*db);
  auto signatures = SignatureStore::Open(db_->store());
  if (!signatures) return failStart("failed to open db: " + signatures.error().message());
  signatures_ = std::move(*signatures);
  signer_.UseStore(signatures_.get());
  auto names = FeedNames::Open(db_->store());
  if (names) {
    if (auto named = (*names)->AssignMissing(*db_); !named) names = std::unexpected(named.error());
  }
  if (!names) return failStart("failed to open names: " + names.error().message());
  names_ = std::move(*names);
  if (settings_.events->stableTimes) {
    auto firstSeen = FirstSeenStore::Open(db_->store());
    if (!firstSeen) return failStart("failed to open db: " + firstSeen.error().message());
    firstSeen_ = std::move(*firstSeen);
    signedFeeds_.UseFirstSeen(firstSeen_.get());
  }
  makeParts();
  addPulledMetrics();
  if (settings_.liveUpdates) return startLiveUpdates();
  // Due from now, not from whenever the new thread first runs.
  const auto due = settings_.clock->Now() + settings_.updateDelay;
  updateTask_ = std::jthread([this, due](std::stop_token stop) { runUpdateTask(stop, due); });
  return {};
}

void FeedRelay::makeParts() {
  keys_ = std::make_unique<FeedKeys>(secret_);
  events_ = std::make_unique<EventMaker>(*keys_, *settings_.events, firstSeen_.get(), signer_);
  lookup_ = std::make_unique<FeedLookup>(*db_, *settings_.feeds, *settings_.log);
  store_ = std::make_unique<QueryStore>(QueryStoreParts{
      .lookup = *lookup_,
      .signedFeeds = signedFeeds_,
      .events = *events_,
      .lastEmitted = lastEmitted_,
      .clock = *settings_.clock,
  });
  registrar_ =
      std::make_unique<FeedRegistrar>(*db_, *names_, firstSeen_.get(), *keys_, *settings_.feeds,
                                      *settings_.discovery, *settings_.log);
  web_ = std::make_unique<WebContext>(WebContext{
      .registry = *db_,
      .names = *names_,
      .registrar = *registrar_,
      .registrationBudget = registrationBudget_,
      .page = page_,
      .metrics = *settings_.metrics,
      .publicUrl = settings_.publicUrl,
      .feeds = *settings_.feeds,
      .discovery = *settings_.discovery,
  });
}

void FeedRelay::addPulledMetrics() {
  Metrics& metrics = *settings_.metrics;
  metrics.AddPulledGauge("tavrin_registered_feeds", "Records in the feed registry", [this] {
    size_t count = 0;
    (void)db_->WalkFrom("", std::numeric_limits<size_t>::max(),
                        [&count](std::string_view, std::string_view) { ++count; });
    return static_cast<double>(count);
  });
  metrics.AddPulledCounter("tavrin_signatures_made_total", "Events signed with the curve",
                           [this] { return static_cast<double>(signer_.CurveSignatures()); });
  metrics.AddPulledCounter("tavrin_signatures_reused_total",
                           "Signatures taken from the cache or the store",
                           [this] { return static_cast<double>(signer_.ReusedSignatures()); });
}

nostr::Status FeedRelay::startLiveUpdates() {
  if (settings_.poller == nullptr) return nostr::Fail("live updates need a feed poller");
  auto store = openScheduleStore(*db_);
  if (!store) {
    return std::unexpected(nostr::Error::Wrap("failed to open feed schedule", store.error()));
  }
  scheduleStore_ = std::move(*store);
  ProcessLog* log = settings_.log;
  auto cluster =
      openLiveCluster(settings_.registryUrl, settings_.liveUpdates->leasePeriod, updates_,
                      [log](std::string_view message) { log->Print(message); });
  if (!cluster) {
    return std::unexpected(nostr::Error::Wrap("failed to start live updates", cluster.error()));
  }
  liveCluster_ = std::move(*cluster);
  FeedSchedulerParts parts{
      .events = *events_,
      .registry = *db_,
      .log = *settings_.log,
      .listeningFilters = [this] { return listeningFilters(); },
  };
  scheduler_ = std::make_unique<FeedScheduler>(
      std::move(parts), *settings_.poller, *scheduleStore_, *settings_.liveUpdates,
      *settings_.clock, settings_.leases != nullptr ? *settings_.leases : *liveCluster_.leases,
      *liveCluster_.publisher);
  settings_.metrics->AddPulledGauge(
      "tavrin_live_feeds", "Feeds this instance keeps fresh (holds the lease of)",
      [this] { return static_cast<double>(scheduler_->ScheduledCount()); });
  if (!settings_.liveUpdates->publicUrl.empty() && settings_.hubClient != nullptr) {
    webSub_ = std::make_unique<WebSubSubscriber>(*keys_, *db_, settings_.events->reading,
                                                 *settings_.log, *settings_.hubClient, *scheduler_,
                                                 *settings_.liveUpdates, *settings_.clock);
    scheduler_->SetHubFollower(webSub_.get());
  }
  scheduler_->Start();
  return {};
}

void FeedRelay::OnInitialized(quobin::Server& server) {
  // The page is read from the registry, never from the network.
  server.Router().Handle(
      "/",
      [this](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
        handleWebpage(*web_, request, response);
      },
      {}, quobin::RouteWork::kQuick);
  server.Router().Handle(
      "/create",
      [this](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
        handleCreateFeed(*web_, request, response);
      },
      {}, quobin::RouteWork::kMayBlock, kRegistrationsRunningPerAddress);
  addApiRoutes(*web_, server.Router());
  if (webSub_) {
    server.Router().Handle(
        kWebSubPath, [this](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
          webSub_->HandleCallback(request, response);
        });
  }
  if (settings_.onServing) settings_.onServing(server.Addr());
}

nostr::Result<std::unique_ptr<FeedRegistry>> FeedRelay::openRegistry() {
  if (settings_.registryUrl.empty()) return FeedRegistry::Open(settings_.registryDirectory);
  ProcessLog* log = settings_.log;
  auto store = openPostgresStore(PostgresOptions{
      .url = settings_.registryUrl,
      .clock = settings_.clock,
      .log = [log](std::string_view message) { log->Print(message); },
  });
  if (!store) return std::unexpected(store.error());
  return FeedRegistry::Over(std::move(*store));
}

quobin::Storage& FeedRelay::Storage() { return *store_; }

quobin::EventQueue& FeedRelay::InjectEvents() { return updates_; }

std::vector<nostr::Filter> FeedRelay::listeningFilters() const {
  if (settings_.listeningFilters) return settings_.listeningFilters();
  return quobin::GetListeningFilters();
}

void FeedRelay::runUpdateTask(std::stop_token stop, std::chrono::steady_clock::time_point due) {
  // Sleeps in short steps and reads the clock after each, so that a test clock moved ahead by
  // hand is noticed promptly; the system clock costs a wake-up per step and nothing else.
  constexpr std::chrono::milliseconds kStep(50);
  {
    nostr::Mutex mu;
    std::condition_variable_any wake;
    nostr::MutexLock lock(mu);
    for (auto now = settings_.clock->Now(); now < due; now = settings_.clock->Now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      // Returns early only when the relay is being destroyed.
      wake.wait_for(mu, stop, std::min(left, kStep), [] { return false; });
      if (stop.stop_requested()) return;
    }
  }
  RunUpdatePass();
}

void FeedRelay::RunUpdatePass() {
  runUpdatePass(
      UpdatePassParts{
          .lookup = *lookup_,
          .events = *events_,
          .lastEmitted = lastEmitted_,
          .updates = updates_,
          .log = *settings_.log,
      },
      listeningFilters());
}

}  // namespace bridge
