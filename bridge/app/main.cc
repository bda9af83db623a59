// tavrin: the feed bridge relay. Configured by HOST, PORT, SECRET and the settings of
// bridge/settings.h (DB_PATH, REGISTRY_URL, PUBLIC_URL, FEED_CACHE_ENTRIES, FETCH_ADDRESSES,
// MAX_CONNECTIONS, MAX_CONNECTIONS_PER_ADDRESS, REGISTRATIONS_PER_MINUTE, TRUSTED_PROXIES,
// UPDATES and the polling settings, EVENT_MODE). Its only arguments are --help and --version.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridge/app/command_line.h"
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
#include "framework/descriptor_limit.h"
#include "framework/metrics.h"
#include "framework/server.h"
#include "nostr/clock.h"

namespace {

[[noreturn]] void endWith(bridge::ProcessLog& log, const std::string& message) {
  log.Print(message);
  // Framework threads may still use the relay; end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  if (auto answer = bridge::answerCommandLine(arguments)) {
    std::fputs(answer->out.c_str(), stdout);
    std::fputs(answer->err.c_str(), stderr);
    return answer->status;
  }
  bridge::ProcessLog& log = bridge::StderrLog::Instance();
  const std::size_t descriptors = quobin::raiseDescriptorLimit();
  auto settings = bridge::readSettings(bridge::processEnvironment());
  if (!settings) endWith(log, "server terminated: " + settings.error().message());
  const bridge::EventPolicy& events = bridge::EventPolicy::Of(settings->eventMode);

  bridge::Metrics metrics;
  quobin::SetMetricsSink(&metrics);

  feeds::FeedCache cache(nostr::SystemClock::Instance(), settings->feedCacheEntries);
  feeds::FetchOptions feedOptions = feeds::feedClientOptions();
  feedOptions.allowAddress = feeds::addressCheckFor(settings->fetchAddresses);
  feeds::CurlFetcher feedClient(feedOptions);
  bridge::MeteredFetcher meteredFeedClient(feedClient, metrics);
  feeds::FeedParser parser(meteredFeedClient, cache, events.reading);
  feeds::FeedPoller poller(feedClient, cache, events.reading);
  feeds::FetchOptions discoveryOptions = feeds::discoveryClientOptions();
  discoveryOptions.allowAddress = feeds::addressCheckFor(settings->fetchAddresses);
  feeds::CurlFetcher discoveryClient(discoveryOptions);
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
      .hubClient = &feedClient,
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
  return 0;
}
