#pragma once
// The feed bridge relay "quobin-feedwick": the Relay and Injector that the framework drives.
//
// One instance per process, made by the program entry with its collaborators in RelaySettings
// (tests pass fakes). It owns the parts and wires them: Init checks SECRET, opens the feed
// registry, builds each part with the few collaborators it uses (in dependency order) and
// starts the update task; OnInitialized adds the routes. After Init the parts no longer change
// and are read without locks. Every member is safe from any thread: the framework calls in
// from many workers at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/app/relay_information.h"
#include "bridge/core/event_policy.h"
#include "bridge/core/feed_leases.h"
#include "bridge/core/live_updates.h"
#include "bridge/core/process_log.h"
#include "bridge/core/readiness.h"
#include "bridge/core/prometheus_metrics.h"
#include "bridge/core/public_url.h"
#include "bridge/events/event_signer.h"
#include "bridge/events/last_emitted.h"
#include "bridge/events/nip05_addresses.h"
#include "bridge/events/signed_feeds.h"
#include "bridge/publish/publish_settings.h"
#include "bridge/publish/relay_connection.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/first_seen_store.h"
#include "bridge/state/moderation_store.h"
#include "bridge/state/nip05_names.h"
#include "bridge/state/signature_store.h"
#include "bridge/web/nip98_auth.h"
#include "bridge/web/page_mode.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/relay_management.h"
#include "bridge/web/web_page.h"
#include "feeds/feed_poller.h"
#include "feeds/feed_source.h"
#include "feeds/http_fetcher.h"
#include "feeds/http_poster.h"
#include "framework/event_queue.h"
#include "framework/listeners.h"
#include "framework/relay_contracts.h"
#include "framework/worker_pool.h"
#include "nostr/clock.h"

namespace bridge {

class Backend;
struct Publishing;
class EventMaker;
class FeedKeys;
class FeedLookup;
class FeedRegistrar;
class QueryStore;
class UpdateSource;
struct WebContext;

inline constexpr char kRelayName[] = "quobin-feedwick";

// What the relay works with. The pointed-to objects are not owned and outlive the relay.
struct RelaySettings {
  // SECRET, read with the other settings; nullopt when it is not set, which Init refuses. An
  // empty secret is accepted (with a warning).
  std::optional<std::string> secret;
  feeds::FeedSource* feeds = nullptr;       // parseFeed, from the feed cache or the network
  feeds::HttpFetcher* discovery = nullptr;  // the client that finds the feed behind a URL
  ProcessLog* log = &StderrLog::Instance();
  std::string registryDirectory = "db";
  // A registry the caller keeps (with the store its other state lives in), in place of the one
  // the backend opens; tests hand in theirs to read and write it beside the relay.
  FeedRegistry* registry = nullptr;
  // A postgresql:// URL puts the registry (and all other state) in PostgreSQL instead of LMDB
  // in registryDirectory; empty: LMDB.
  std::string registryUrl;
  // REGISTRY_POOL: the connections to PostgreSQL the instance holds at most (backend.h).
  std::size_t registryPool = 8;
  // Ends Init's wait for a PostgreSQL server that cannot be reached yet (a stop signal).
  std::stop_token startStop;
  // PUBLIC_URL: its ws(s) form is the relay hint of the JSON API and NIP-05 answers.
  std::optional<PublicUrl> publicUrl;
  // The process's metrics (the program entry's, installed as the framework's sink); nullptr:
  // the relay keeps its own, which nothing else counts into.
  Metrics* metrics = nullptr;
  // Called once the routes are in place, with the bound listen address (the start-up line).
  std::function<void(std::string_view listenAddr)> onServing;
  std::chrono::milliseconds updateDelay = std::chrono::seconds(1200);
  // Measures the update delay; a test's clock moves by hand.
  const nostr::Clock* clock = &nostr::SystemClock::Instance();
  // The distinct filters of the open subscriptions at the moment of the update pass.
  std::function<std::vector<nostr::Filter>()> listeningFilters;  // empty: the framework's
  // Entries of the signature cache; 0 signs every event anew and keeps no signature, neither
  // in memory nor in the signature store.
  size_t signatureCacheEntries = 100'000;
  // Live updates (the feed scheduler) in place of the single update pass; nullopt: the pass.
  std::optional<LiveUpdatePolicy> liveUpdates;
  feeds::FeedPoller* poller = nullptr;  // live updates: the conditional downloads
  // Live updates: which feeds this instance polls; nullptr: as the registry has it (every feed
  // with LMDB, leases with PostgreSQL). Tests hand in their own.
  FeedLeases* leases = nullptr;
  // How events are built, ordered and answered (EVENT_MODE).
  const EventPolicy* events = &EventPolicy::Of(EventMode::kClassic);
  feeds::HttpPoster* hubClient = nullptr;  // live updates with PUBLIC_URL: WebSub requests
  // REGISTRATIONS_PER_MINUTE: registrations one client address may ask for (registration_budget.h),
  // on `clock`; 0: no budget.
  std::size_t registrationsPerMinute = 0;
  // RELAY_NAME and the other NIP-11 settings; none set: the framework's default document (in
  // the classic event mode).
  RelayInformation information;
  // Called with the log message when the registry cannot be opened; the default logs it and
  // ends the process with status 1. A test's replacement returns, and Init then fails.
  std::function<void(std::string_view message)> fatal;
  // ADMIN_PUBKEYS: who may manage the relay (relay_management.h); empty: nobody, and the
  // management routes are not there.
  AdminKeys adminKeys;
  // PAGE: the page "/" serves, and the routes beside it (app_routes.h).
  PageMode page = PageMode::kClassic;
  // With PostgreSQL: how often the moderation lists are read again, for the changes other
  // instances make.
  std::chrono::milliseconds moderationRefresh = std::chrono::seconds(5);
  // PUBLISH_RELAYS (EVENT_MODE=nip01): where every feed is published, through `publishDialer`
  // (which holds the fetch guard); no relays: nothing is.
  PublishSettings publish;
  RelayDialer* publishDialer = nullptr;
};

class FeedRelay final : public quobin::Relay,
                        public quobin::Injector,
                        public quobin::EventDialect,
                        public quobin::Informationer,
                        public quobin::ConnectionGate {
 public:
  explicit FeedRelay(RelaySettings settings);
  ~FeedRelay() override;
  FeedRelay(const FeedRelay&) = delete;
  FeedRelay& operator=(const FeedRelay&) = delete;

  bool AcceptEvent(const nostr::Event& event) override;
  nostr::Status Init() override;
  std::string Name() override;
  void OnInitialized(quobin::Server& server) override;
  quobin::Storage& Storage() override;
  quobin::EventQueue& InjectEvents() override;
  quobin::EventRules Rules() override { return settings_.events->rules(); }
  // Made once, at construction: the I/O thread that asks must not wait.
  quobin::RelayInformationDocument GetNIP11InformationDocument() override { return information_; }
  // At a clean stop, before the connections close: live updates stop and, with other
  // instances sharing the registry, this one's feed leases go to them at once. From any
  // thread; does nothing before the relay serves.
  void HandOverFeeds();
  // The addresses the admins blocked; from memory.
  bool RefusesAddress(const std::string& address) override {
    return moderation_ != nullptr && moderation_->IsBlockedAddress(address);
  }

 private:
  // The single update pass over the open subscriptions, now (the update task runs it once
  // the update delay has passed).
  void runPass();
  void addPulledMetrics();
  void makeParts();
  nostr::Status startLiveUpdates();
  nostr::Status startPublishingFeeds();
  std::vector<nostr::Filter> listeningFilters() const;
  // Ends start-up: `message` goes to the fatal handler and is returned as the failure.
  nostr::Status failStart(const std::string& message);

  RelaySettings settings_;
  const quobin::RelayInformationDocument information_;
  std::string secret_;                          // written once in Init
  // What the PostgreSQL listeners say of their connections (nothing with LMDB); before the
  // parts that hold the listeners, which tell it as they stop.
  Readiness readiness_;
  std::unique_ptr<Backend> backend_;            // chosen once in Init
  std::unique_ptr<FeedRegistry> ownRegistry_;   // written once in Init, unless handed in
  FeedRegistry* db_ = nullptr;                  // written once in Init
  std::unique_ptr<SignatureStore> signatures_;  // written once in Init; writes into db_
  std::unique_ptr<FeedNames> names_;            // written once in Init
  std::unique_ptr<FeedTitles> titles_;          // written once in Init; writes into db_
  std::unique_ptr<Metrics> ownMetrics_;         // when the settings bring none
  std::unique_ptr<FirstSeenStore> firstSeen_;   // written once in Init; writes into db_
  std::unique_ptr<ModerationStore> moderation_;  // written once in Init; writes into db_
  std::unique_ptr<ModerationRefresher> moderationRefresher_;  // PostgreSQL only
  std::unique_ptr<Management> management_;      // with ADMIN_PUBKEYS
  UsedAuthorisations usedAuthorisations_;       // of management_'s calls
  std::atomic<bool> serving_{false};            // set once OnInitialized has run
  quobin::EventQueue updates_;
  // The subscriptions ListeningFilters lists, the server's: set in OnInitialized; before it
  // there are no connections, so no subscriptions. Shared: the scheduler may ask after the
  // server is gone.
  std::atomic<std::shared_ptr<quobin::ListenerRegistry>> listeners_;
  LastEmittedMap lastEmitted_;
  quobin::WorkerPool signingHelpers_;
  EventSigner signer_;
  SignedFeeds signedFeeds_;
  WebPage page_;
  RegistrationBudget registrationBudget_;
  // Made in Init from the state opened there, in this order.
  std::unique_ptr<FeedKeys> keys_;
  std::unique_ptr<Nip05Addresses> nip05_;  // with PUBLIC_URL, in nip01 mode
  std::unique_ptr<EventMaker> events_;
  std::unique_ptr<FeedLookup> lookup_;
  std::unique_ptr<QueryStore> store_;
  std::unique_ptr<FeedRegistrar> registrar_;
  std::unique_ptr<WebContext> web_;
  // Every feed's relay list (relayListOf); empty: none. Written once in Init.
  std::vector<std::string> relayList_;
  // With PUBLISH_RELAYS; stopped after the update source that feeds it.
  std::unique_ptr<Publishing> publishing_;
  // UPDATES, chosen once in Init: the single pass or live updates.
  std::unique_ptr<UpdateSource> updateSource_;
};

}  // namespace bridge
