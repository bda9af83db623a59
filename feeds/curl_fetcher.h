#pragma once
// A client of the fetch engine with limits of its own (the feed client, the discovery client):
// GET with redirects, gzip decoding, conditional requests, form POSTs, the proxy environment
// variables, no cookies, connections kept alive in the engine and shared with its other
// clients. One instance is shared by many threads; the engine outlives it, and it outlives the
// transfers it started. Only http and https are allowed, also for redirects.

#include <memory>
#include <string>

#include "feeds/conditional_fetcher.h"
#include "feeds/fetch_engine.h"
#include "feeds/http_fetcher.h"
#include "feeds/http_poster.h"

namespace feeds {

// The feed client: our User-Agent token, 10 redirects, and limits of our own so that one slow or
// endless feed cannot hold a connection or memory for ever (60 s in all, 32 MiB of body).
FetchOptions feedClientOptions();
// The discovery client: 5 s in all, 10 redirects, no User-Agent, 32 MiB of body.
FetchOptions discoveryClientOptions();

class CurlFetcher final : public HttpFetcher, public ConditionalFetcher, public HttpPoster {
 public:
  CurlFetcher(FetchEngine& engine, FetchOptions options);

  // These wait for the transfer on the calling thread, which must not be the engine's (they
  // fail at once there rather than wait for ever).
  nostr::Result<HttpResponse> Get(const std::string& url) override;
  nostr::Result<HttpResponse> GetIfChanged(const std::string& url,
                                           const Validators& validators) override;
  nostr::Result<HttpResponse> PostForm(const std::string& url, const std::string& body) override;

  // Callbacks run on the engine thread (see fetch_engine.h).
  PendingHandle StartGet(const std::string& url, FetchDone done) override;
  PendingHandle StartGetIfChanged(const std::string& url, const Validators& validators,
                                  FetchDone done) override;
  PendingHandle StartPostForm(const std::string& url, const std::string& body,
                              FetchDone done) override;

 private:
  nostr::Result<HttpResponse> wait(TransferRequest request);
  TransferRequest request(const std::string& url) const;

  FetchEngine& engine_;
  const std::shared_ptr<const FetchOptions> options_;
};

}  // namespace feeds
