// tavrin: the feed bridge relay. Configured by HOST, PORT, SECRET and the settings of
// bridge/app/program_settings.h (DB_PATH, REGISTRY_URL, PUBLIC_URL, FEED_CACHE_ENTRIES,
// FETCH_ADDRESSES, MAX_CONNECTIONS, MAX_CONNECTIONS_PER_ADDRESS, REGISTRATIONS_PER_MINUTE,
// TRUSTED_PROXIES, UPDATES and the polling settings, EVENT_MODE, the RELAY_* information
// settings). Its only arguments are --help and --version.
//
// SIGTERM or SIGINT stops it cleanly: first, with other instances sharing the registry, its feed
// leases go to them (FeedRelay::HandOverFeeds); then no new connections, every WebSocket closed
// with 1001 after the message being written, requests in flight answered, the update source stopped
// and the stores flushed and closed; then status 0. A stop not done within kStopLimit
// (stop_signals.h), or a second signal, ends the process at once with status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/app/command_line.h"
#include "bridge/app/feed_relay.h"
#include "bridge/app/metered_fetcher.h"
#include "bridge/app/program_settings.h"
#include "bridge/app/stop_signals.h"
#include "bridge/publish/websocket_client.h"
#include "bridge/core/event_policy.h"
#include "bridge/core/process_log.h"
#include "bridge/core/prometheus_metrics.h"
#include "feeds/curl_fetcher.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_parser.h"
#include "feeds/feed_poller.h"
#include "feeds/fetch_engine.h"
#include "framework/descriptor_limit.h"
#include "framework/metrics.h"
#include "framework/server.h"
#include "framework/websocket_frames.h"
#include "framework/worker_pool.h"
#include "nostr/clock.h"

namespace {

// Open connections of the fetch engine: a fifth of the descriptors, within its own bounds.
std::size_t fetchConnections(std::size_t descriptors) {
  return std::clamp<std::size_t>(descriptors / 5, 64, feeds::EngineLimits{}.maxConnections);
}

[[noreturn]] void endWith(bridge::ProcessLog& log, const std::string& message) {
  log.Print(message);
  // Framework threads may still use the relay; end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

// The server a stop signal stops, while it runs. The stop holds the lock for its whole call, so
// the server outlives it.
struct Stoppable {
  std::mutex mu;
  quobin::Server* server = nullptr;
};

// Serves until stopped; returns once every part of the relay is gone.
void serve(bridge::StopSignals& stopSignals, Stoppable& stoppable, bridge::ProcessLog& log) {
  const std::size_t descriptors = quobin::raiseDescriptorLimit();
  auto settings = bridge::readSettings(bridge::processEnvironment());
  if (!settings) endWith(log, "server terminated: " + settings.error().message());
  const bridge::EventPolicy events =
      bridge::EventPolicy::Of(settings->eventMode, settings->articles)
          .WithNoteLength(settings->noteLength);

  bridge::Metrics metrics;
  quobin::SetMetricsSink(&metrics);

  feeds::FeedCache cache(nostr::SystemClock::Instance(), settings->feedCacheEntries);
  // Every download of the process, on one thread; its connections leave most descriptors to
  // the clients of the relay.
  feeds::FetchEngine fetchEngine({.maxConnections = fetchConnections(descriptors)});
  feeds::FetchOptions feedOptions = feeds::feedClientOptions();
  feedOptions.allowAddress = feeds::addressCheckFor(settings->fetchAddresses);
  feeds::CurlFetcher feedClient(fetchEngine, feedOptions);
  bridge::MeteredFetcher meteredFeedClient(feedClient, metrics);
  // Downloaded feeds are read here, off the engine's thread.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  quobin::WorkerPool feedReaders(cores, cores, std::chrono::seconds(60));
  feeds::FeedParser parser(meteredFeedClient, cache, events.reading,
                           [&feedReaders](std::move_only_function<void()> read) {
                             feedReaders.Submit(std::move(read));
                           });
  // Polls and hub requests have clients of their own, with deadlines of their own: they hold
  // the scheduler's slots, which a stalling server must give back soon.
  const bridge::LiveUpdatePolicy live = settings->liveUpdates.value_or(bridge::LiveUpdatePolicy{});
  feeds::FetchOptions pollOptions = feedOptions;
  pollOptions.totalTimeout = live.pollDeadline;
  feeds::CurlFetcher pollClient(fetchEngine, pollOptions);
  feeds::FetchOptions hubOptions = feedOptions;
  hubOptions.totalTimeout = live.hubDeadline;
  feeds::CurlFetcher hubClient(fetchEngine, hubOptions);
  feeds::FeedPoller poller(pollClient, cache, events.reading);
  feeds::FetchOptions discoveryOptions = feeds::discoveryClientOptions();
  discoveryOptions.allowAddress = feeds::addressCheckFor(settings->fetchAddresses);
  feeds::CurlFetcher discoveryClient(fetchEngine, discoveryOptions);
  metrics.AddPulledCounter("tavrin_feed_cache_hits_total", "Feeds answered from the feed cache",
                           [&parser] { return static_cast<double>(parser.CacheHits()); });
  metrics.AddPulledCounter("tavrin_feed_cache_misses_total", "Feeds that had to be downloaded",
                           [&parser] { return static_cast<double>(parser.CacheMisses()); });

  auto listen = quobin::ReadSettings();
  if (!listen) endWith(log, "server terminated: env: " + listen.error().message());
  quobin::ServerOptions options;
  options.maxConnections =
      settings->maxConnections.value_or(bridge::defaultMaxConnections(descriptors));
  options.maxConnectionsPerAddress = settings->maxConnectionsPerAddress;
  options.trustedProxies = settings->trustedProxies;
  options.shutdownCloseCode = quobin::kCloseGoingAway;
  options.listenSettings = *listen;

  // A stop while start-up still waits for the database ends that wait.
  std::stop_source starting;
  // Publishing connects out as the feed clients do: through the fetch guard.
  bridge::WebSocketDialer publishDialer(feeds::addressCheckFor(settings->fetchAddresses));
  bridge::FeedRelay relay(bridge::RelaySettings{
      .secret = settings->secret,
      .feeds = &parser,
      .discovery = &discoveryClient,
      .log = &log,
      .registryDirectory = settings->dbPath,
      .registryUrl = settings->registryUrl,
      .registryPool = settings->registryPool,
      .startStop = starting.get_token(),
      .publicUrl = settings->publicUrl,
      .metrics = &metrics,
      .onServing =
          [&log, &settings, &listen, &options](std::string_view listenAddr) {
            const auto served = bridge::servedAddresses(settings->publicUrl, listenAddr);
            log.Print("page " + served.page + ", relay " + served.relay + "; settings " +
                      bridge::describeSettings(*settings, *listen, options.maxConnections));
          },
      .liveUpdates = settings->liveUpdates,
      .poller = &poller,
      .events = &events,
      .hubClient = &hubClient,
      .registrationsPerMinute = settings->registrationsPerMinute,
      .information = settings->relayInformation,
      .adminKeys = settings->adminKeys,
      .page = settings->pageMode,
      .publish = settings->publish,
      .publishDialer = &publishDialer,
  });
  auto server = quobin::NewServer(quobin::listenAddress(*listen), relay, options);
  {
    std::lock_guard lock(stoppable.mu);
    stoppable.server = server.get();
  }
  stopSignals.Watch(
      [&stoppable, &starting, &log, &relay](std::string_view signal) {
        log.Print("stopping on " + std::string(signal));
        starting.request_stop();
        std::lock_guard lock(stoppable.mu);
        if (stoppable.server == nullptr) return;
        relay.HandOverFeeds();
        auto stopped =
            stoppable.server->Shutdown(std::chrono::steady_clock::now() + bridge::kRequestsLimit);
        // Those requests are then cut when the server's threads end.
        if (!stopped) log.Print("stop: requests still running: " + stopped.error().message());
      },
      bridge::kStopLimit,
      [&log](std::string_view why) {
        log.Print("stop cut short: " + std::string(why));
        std::fflush(nullptr);
        std::_Exit(1);
      });
  auto served = server->Start();
  {
    std::lock_guard lock(stoppable.mu);
    stoppable.server = nullptr;
  }
  if (!served && !starting.stop_requested()) {
    endWith(log, "server terminated: " + served.error().message());
  }
  // The connections and their tasks end here; the relay's update source and stores after it.
  server.reset();
  // Downloads still in flight end while the parser and the metrics they answer live.
  fetchEngine.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  if (auto answer = bridge::answerCommandLine(arguments)) {
    std::fputs(answer->out.c_str(), stdout);
    std::fputs(answer->err.c_str(), stderr);
    return answer->status;
  }
  // Outlives the signal watcher, whose stop uses it.
  Stoppable stoppable;
  // Before any thread starts, so that every thread inherits the blocked signals.
  bridge::StopSignals stopSignals;
  bridge::ProcessLog& log = bridge::StderrLog::Instance();
  serve(stopSignals, stoppable, log);
  log.Print("stopped");
  return 0;
}
