#include "bridge/app/feed_relay.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "bridge/app/backend.h"
#include "bridge/app/live_update_source.h"
#include "bridge/app/publishing.h"
#include "bridge/core/feed_keys.h"
#include "bridge/events/event_maker.h"
#include "bridge/events/feed_lookup.h"
#include "bridge/events/query_store.h"
#include "bridge/live/feed_scheduler.h"
#include "bridge/live/moderated_updates.h"
#include "bridge/live/once_pass.h"
#include "bridge/live/update_pass.h"
#include "bridge/live/websub_subscriber.h"
#include "bridge/state/schedule_store.h"
#include "bridge/state/store_secret.h"
#include "bridge/web/api_routes.h"
#include "bridge/web/app_routes.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/web_context.h"
#include "bridge/web/web_handlers.h"
#include "framework/client_sweep.h"
#include "framework/server.h"

namespace bridge {

namespace {

void logAndExit(ProcessLog& log, std::string_view message) {
  log.Print(message);
  // Other threads may be running; end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

// The cores this process may run on (taskset, cgroup cpusets), which the signing helpers are
// sized to: more helpers than cores would only take turns on them.
size_t cores() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

FeedRelay::FeedRelay(RelaySettings settings)
    : settings_(std::move(settings)),
      information_(informationDocument(settings_.information, *settings_.events, kRelayName)),
      ownMetrics_(settings_.metrics == nullptr ? std::make_unique<Metrics>() : nullptr),
      signingHelpers_(cores(), cores(), std::chrono::seconds(10)),
      signer_(settings_.signatureCacheEntries, settings_.events->strings, &signingHelpers_,
              cores() - 1),
      signedFeeds_(signer_, settings_.signatureCacheEntries > 0, *settings_.events),
      registrationBudget_(settings_.registrationsPerMinute, *settings_.clock,
                          settings_.metrics != nullptr ? settings_.metrics : ownMetrics_.get()) {
  if (settings_.metrics == nullptr) settings_.metrics = ownMetrics_.get();
  if (!settings_.fatal) {
    ProcessLog* log = settings_.log;
    settings_.fatal = [log](std::string_view message) { logAndExit(*log, message); };
  }
}

FeedRelay::~FeedRelay() {
  // Unblock a pending put, then stop and join the update task.
  updates_.Close();
  if (updateSource_) updateSource_->Stop();
  publishing_.reset();
  // What a failed Init left opened for live updates hands events to updates_.
  backend_.reset();
  // A registry handed in outlives this relay, and its moderation with it.
  if (db_ != nullptr) db_->Hide(nullptr);
}

bool FeedRelay::AcceptEvent(const nostr::Event&) { return false; }

std::string FeedRelay::Name() { return kRelayName; }

nostr::Status FeedRelay::failStart(const std::string& message) {
  settings_.fatal(message);
  return nostr::Fail(message);
}

nostr::Status FeedRelay::Init() {
  if (!settings_.secret) {
    return std::unexpected(nostr::Error::Wrap(
        "failed to process env config", nostr::Error::New("required key SECRET missing value")));
  }
  secret_ = *settings_.secret;
  if (secret_.empty()) {
    // Accepted, but every feed key then follows from its URL alone.
    settings_.log->Print("warning: SECRET is empty, so anyone can derive every feed's private key");
  }
  backend_ = chooseBackend(settings_.registryDirectory, settings_.registryUrl,
                           {.connections = settings_.registryPool,
                            .stop = settings_.startStop,
                            .readiness = &readiness_,
                            .liveUpdates = settings_.liveUpdates ? &updates_ : nullptr},
                           *settings_.clock, *settings_.log);
  if (settings_.registry != nullptr) {
    db_ = settings_.registry;
  } else {
    auto db = backend_->OpenRegistry();
    // A stop that came while waiting for the database is a clean stop, not a failure.
    if (!db && settings_.startStop.stop_requested()) return std::unexpected(db.error());
    if (!db) return failStart("failed to open db: " + db.error().message());
    ownRegistry_ = std::move(*db);
    db_ = ownRegistry_.get();
  }
  if (auto same = checkStoreSecret(db_->store(), secret_); !same) {
    return failStart("refusing to start: " + same.error().message());
  }
  auto signatures = SignatureStore::Open(db_->store());
  if (!signatures) return failStart("failed to open db: " + signatures.error().message());
  signatures_ = std::move(*signatures);
  signer_.UseStore(signatures_.get());
  auto names = FeedNames::Open(db_->store(), settings_.events->mode == EventMode::kNip01
                                                 ? NameCut::kAtWord
                                                 : NameCut::kAtLength);
  if (names) {
    if (auto named = (*names)->AssignMissing(*db_); !named) names = std::unexpected(named.error());
  }
  if (!names) return failStart("failed to open names: " + names.error().message());
  names_ = std::move(*names);
  auto titles = FeedTitles::Open(db_->store());
  if (!titles) return failStart("failed to open titles: " + titles.error().message());
  titles_ = std::move(*titles);
  signedFeeds_.UseTitles(titles_.get());
  auto moderation = ModerationStore::Open(db_->store());
  if (!moderation) return failStart("failed to open moderation: " + moderation.error().message());
  moderation_ = std::move(*moderation);
  db_->Hide(moderation_.get());
  // Other instances change the lists too; they are small, so reading them whole every few
  // seconds keeps every instance in force without a notification channel of their own.
  if (!settings_.registryUrl.empty()) {
    moderationRefresher_ =
        std::make_unique<ModerationRefresher>(*moderation_, settings_.moderationRefresh);
  }
  if (settings_.events->stableTimes) {
    auto firstSeen = FirstSeenStore::Open(db_->store());
    if (!firstSeen) return failStart("failed to open db: " + firstSeen.error().message());
    firstSeen_ = std::move(*firstSeen);
    signedFeeds_.UseFirstSeen(firstSeen_.get());
  }
  relayList_ = relayListOf(*settings_.events, settings_.publicUrl, settings_.publish);
  if (!relayList_.empty()) signedFeeds_.UseRelayList(relayList_);
  makeParts();
  if (auto started = startPublishingFeeds(); !started) return started;
  addPulledMetrics();
  if (settings_.liveUpdates) return startLiveUpdates();
  updateSource_ =
      std::make_unique<OncePass>([this] { runPass(); }, *settings_.clock, settings_.updateDelay);
  return {};
}

void FeedRelay::makeParts() {
  keys_ = std::make_unique<FeedKeys>(secret_);
  if (settings_.publicUrl && settings_.events->mode == EventMode::kNip01) {
    nip05_ = std::make_unique<Nip05Addresses>(*names_, nip05Domain(*settings_.publicUrl));
    signedFeeds_.UseNip05(nip05_.get());
  }
  events_ = std::make_unique<EventMaker>(*keys_, *settings_.events, firstSeen_.get(), signer_,
                                         nip05_.get(), titles_.get());
  lookup_ = std::make_unique<FeedLookup>(*db_, *settings_.feeds, *settings_.log);
  store_ = std::make_unique<QueryStore>(QueryStoreParts{
      .lookup = *lookup_,
      .signedFeeds = signedFeeds_,
      .events = *events_,
      .lastEmitted = lastEmitted_,
      .clock = *settings_.clock,
      .moderation = moderation_.get(),
  });
  registrar_ =
      std::make_unique<FeedRegistrar>(*db_, *names_, firstSeen_.get(), *keys_, *settings_.feeds,
                                      *settings_.discovery, *settings_.log, settings_.metrics);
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
      .moderation = moderation_.get(),
      .readiness = &readiness_,
      .relayList = relayList_.empty() ? nullptr : &relayList_,
      .titles = titles_.get(),
  });
  registrar_->UseModeration(moderation_.get());
  registrar_->UseTitles(titles_.get());
  if (!settings_.adminKeys.empty()) {
    management_ = std::make_unique<Management>(Management{
        .web = *web_,
        .moderation = *moderation_,
        .admins = settings_.adminKeys,
        .clock = *settings_.clock,
        .log = *settings_.log,
        .used = usedAuthorisations_,
    });
  }
}

nostr::Status FeedRelay::startPublishingFeeds() {
  if (settings_.publish.relays.empty()) return {};
  if (settings_.publishDialer == nullptr) return nostr::Fail("publishing needs a dialer");
  auto publishing = startPublishing(settings_.publish,
                                    RegistryPublishSource::Parts{
                                        .lookup = *lookup_,
                                        .signedFeeds = signedFeeds_,
                                        .events = *events_,
                                        .clock = *settings_.clock,
                                        .moderation = moderation_.get(),
                                    },
                                    *db_, *keys_, *settings_.publishDialer, *settings_.log,
                                    *settings_.metrics);
  if (!publishing) return failStart("failed to open db: " + publishing.error().message());
  publishing_ = std::move(*publishing);
  FeedPublisher* publisher = &publishing_->publisher;
  registrar_->OnSaved([publisher](const std::string& pubkey) {
    publisher->FeedRegistered(pubkey);
  });
  return {};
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
  auto cluster = backend_->OpenLiveCluster(settings_.liveUpdates->leasePeriod, updates_);
  if (!cluster) {
    return std::unexpected(nostr::Error::Wrap("failed to start live updates", cluster.error()));
  }
  if (publishing_) {
    cluster->publisher = std::make_unique<PublishingUpdates>(std::move(cluster->publisher),
                                                             publishing_->publisher);
  }
  cluster->publisher =
      std::make_unique<ModeratedUpdates>(std::move(cluster->publisher), *moderation_);
  auto live = std::make_unique<LiveUpdateSource>(LiveUpdateSource::Parts{
      .scheduler =
          FeedSchedulerParts{
              .events = *events_,
              .registry = *db_,
              .log = *settings_.log,
              .listeningFilters = [this] { return listeningFilters(); },
          },
      .poller = *settings_.poller,
      .records = std::move(*store),
      .cluster = std::move(*cluster),
      .leases = settings_.leases,
      .policy = *settings_.liveUpdates,
      .clock = *settings_.clock,
      .hubClient = settings_.hubClient,
      .keys = *keys_,
  });
  FeedScheduler* scheduler = &live->scheduler();
  settings_.metrics->AddPulledGauge(
      "tavrin_live_feeds", "Feeds this instance keeps fresh (holds the lease of)",
      [scheduler] { return static_cast<double>(scheduler->ScheduledCount()); });
  updateSource_ = std::move(live);
  return {};
}

void FeedRelay::OnInitialized(quobin::Server& server) {
  listeners_ = server.Listeners();
  // A new block closes the WebSockets it refuses, here and, through the refresher, on every
  // instance.
  if (moderation_) moderation_->WhenAddressesChange([sweep = server.Sweeper()] { sweep->Sweep(); });
  // Before the page and the API, whose routes share their paths.
  if (management_) addManagementRoutes(*management_, server.Router());
  if (settings_.page == PageMode::kApp) {
    addAppPageRoutes(*web_, server.Router());
  } else {
    // The page is read from the registry, never from the network.
    server.Router().Handle(
        "/",
        [this](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
          handleWebpage(*web_, request, response);
        },
        {}, quobin::RouteWork::kQuick);
  }
  server.Router().HandleDeferred(
      "/create",
      [this](const quobin::HttpRequest& request, quobin::HttpResponder responder) {
        handleCreateFeed(*web_, request, std::move(responder));
      },
      {}, kRegistrationsRunningPerAddress);
  addApiRoutes(*web_, server.Router());
  if (updateSource_) updateSource_->AddRoutes(server.Router());
  serving_.store(true, std::memory_order_release);
  if (settings_.onServing) settings_.onServing(server.Addr());
}

void FeedRelay::HandOverFeeds() {
  if (serving_.load(std::memory_order_acquire) && updateSource_) updateSource_->HandOver();
}

quobin::Storage& FeedRelay::Storage() { return *store_; }

quobin::EventQueue& FeedRelay::InjectEvents() { return updates_; }

std::vector<nostr::Filter> FeedRelay::listeningFilters() const {
  std::vector<nostr::Filter> filters;
  if (settings_.listeningFilters) {
    filters = settings_.listeningFilters();
  } else if (const std::shared_ptr<quobin::ListenerRegistry> listeners = listeners_) {
    filters = listeners->ListeningFilters();
  }
  // Published feeds are kept fresh whether or not anyone here subscribes: other relays wait
  // for their new items.
  if (publishing_) filters.push_back(everyFeedFilter(*db_));
  return filters;
}

void FeedRelay::runPass() {
  runUpdatePass(
      UpdatePassParts{
          .lookup = *lookup_,
          .events = *events_,
          .lastEmitted = lastEmitted_,
          .updates = updates_,
          .log = *settings_.log,
          .moderation = moderation_.get(),
      },
      listeningFilters());
}

}  // namespace bridge
