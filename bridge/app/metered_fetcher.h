#pragma once
// An HttpFetcher that counts and times every download of the one it wraps, by outcome, in the
// relay's metrics, waited for or not. Safe from any thread, as the wrapped fetcher is.

#include "bridge/core/prometheus_metrics.h"
#include "feeds/http_fetcher.h"

namespace bridge {

class MeteredFetcher final : public feeds::HttpFetcher {
 public:
  MeteredFetcher(feeds::HttpFetcher& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}
  nostr::Result<feeds::HttpResponse> Get(const std::string& url) override;
  feeds::PendingHandle StartGet(const std::string& url, feeds::FetchDone done) override;

 private:
  feeds::HttpFetcher& inner_;
  Metrics& metrics_;
};

}  // namespace bridge
