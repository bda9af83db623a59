// tavrin: the feed bridge relay. Configured by HOST, PORT, SECRET and the settings of
// bridge/settings.h (DB_PATH, REGISTRY_URL, PUBLIC_URL, FEED_CACHE_ENTRIES).
#include <cstdio>
#include <cstdlib>

#include "bridge/process_log.h"
#include "bridge/relay.h"
#include "bridge/settings.h"
#include "feeds/curl_fetcher.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_parser.h"
#include "framework/server.h"
#include "nostr/clock.h"

namespace {

[[noreturn]] void endWith(bridge::ProcessLog& log, const std::string& message) {
  log.Print(message);
  // Framework threads may still use the relay; end without running destructors under them.
  std::fflush(nullptr);
  // _Exit does not flush stdio itself, which is why every open output stream is flushed first.
  std::_Exit(1);
}

}  // namespace

int main() {
  bridge::ProcessLog& log = bridge::StderrLog::Instance();
  auto settings = bridge::readSettings(bridge::processEnvironment());
  if (!settings) endWith(log, "server terminated: " + settings.error().message());

  feeds::FeedCache cache(nostr::SystemClock::Instance(), settings->feedCacheEntries);
  feeds::CurlFetcher feedClient(feeds::feedClientOptions());
  feeds::FeedParser parser(feedClient, cache);
  feeds::CurlFetcher discoveryClient(feeds::discoveryClientOptions());

  bridge::Relay relay(bridge::RelaySettings{
      .feeds = &parser,
      .discovery = &discoveryClient,
      .log = &log,
      .registryDirectory = settings->dbPath,
      .registryUrl = settings->registryUrl,
      .publicUrl = settings->publicUrl,
      .onServing =
          [&log, &settings](std::string_view listenAddr) {
            const auto served = bridge::servedAddresses(settings->publicUrl, listenAddr);
            log.Print("page " + served.page + ", relay " + served.relay + "; settings " +
                      bridge::describeSettings(*settings));
          },
  });
  if (auto served = quobin::Start(relay); !served) {
    endWith(log, "server terminated: " + served.error().message());
  }
  return 0;
}
