// tavrin: the feed bridge relay. Configured by HOST, PORT, SECRET and the settings of
// bridge/settings.h (DB_PATH, REGISTRY_URL, PUBLIC_URL, FEED_CACHE_ENTRIES, FETCH_ADDRESSES,
// MAX_CONNECTIONS, MAX_CONNECTIONS_PER_ADDRESS, REGISTRATIONS_PER_MINUTE, TRUSTED_PROXIES,
// UPDATES and the polling settings, EVENT_MODE).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridge/app/feed_relay.h"
#include "bridge/app/metered_fetcher.h"
#include "bridge/app/program_settings.h"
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

}  // namespace

int main() {
  bridge::ProcessLog& log = bridge::StderrLog::Instance();
  const std::size_t descriptors = quobin::raiseDescriptorLimit();
  auto settings = bridge::readSettings(bridge::processEnvironment());
  if (!settings) endWith(log, "server terminated: " + settings.error().message());
  const bridge::EventPolicy& events = bridge::EventPolicy::Of(settings->eventMode);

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

  bridge::FeedRelay relay(bridge::RelaySettings{
      .secret = settings->secret,
      .feeds = &parser,
      .discovery = &discoveryClient,
      .log = &log,
      .registryDirectory = settings->dbPath,
      .registryUrl = settings->registryUrl,
      .publicUrl = settings->publicUrl,
      .metrics = &metrics,
      .onServing =
          [&log, &settings](std::string_view listenAddr) {
            const auto served = bridge::servedAddresses(settings->publicUrl, listenAddr);
            log.Print("page " + served.page + ", relay " + served.relay + "; settings " +
                      bridge::describeSettings(*settings));
          },
      .liveUpdates = settings->liveUpdates,
      .poller = &poller,
      .events = &events,
      .hubClient = &hubClient,
      .registrationsPerMinute = settings->registrationsPerMinute,
  });
  auto listen = quobin::ReadSettings();
  if (!listen) endWith(log, "server terminated: env: " + listen.error().message());
  quobin::ServerOptions options;
  options.maxConnections =
      settings->maxConnections.value_or(bridge::defaultMaxConnections(descriptors));
  options.maxConnectionsPerAddress = settings->maxConnectionsPerAddress;
  options.trustedProxies = settings->trustedProxies;
  if (auto served = quobin::StartConf(*listen, relay, options); !served) {
    endWith(log, "server terminated: " + served.error().message());
  }
  // Downloads still in flight end while the parser and the metrics they answer live.
  fetchEngine.Stop();
  return 0;
}
