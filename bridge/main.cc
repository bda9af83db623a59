// tavrin: the feed bridge relay. Configured by HOST, PORT and SECRET; the registry is ./db.
#include <cstdio>
#include <cstdlib>

#include "bridge/process_log.h"
#include "bridge/relay.h"
#include "feeds/curl_fetcher.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_parser.h"
#include "framework/server.h"
#include "nostr/clock.h"

int main() {
  feeds::FeedCache cache(nostr::SystemClock::Instance());
  feeds::CurlFetcher feedClient(feeds::feedClientOptions());
  feeds::FeedParser parser(feedClient, cache);
  feeds::CurlFetcher discoveryClient(feeds::discoveryClientOptions());

  bridge::ProcessLog& log = bridge::StderrLog::Instance();
  bridge::Relay relay(bridge::RelaySettings{
      .feeds = &parser,
      .discovery = &discoveryClient,
      .log = &log,
  });
  if (auto served = quobin::Start(relay); !served) {
    log.Print("server terminated: " + served.error().message());
    // Framework threads may still use the relay; end without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}
