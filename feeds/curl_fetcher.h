#pragma once
// The libcurl HttpFetcher: GET with redirects, gzip decoding, the proxy environment variables,
// no cookies, pooled connections. One instance is shared by many threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "feeds/conditional_fetcher.h"
#include "feeds/fetch_addresses.h"
#include "feeds/http_fetcher.h"
#include "feeds/http_poster.h"

struct curl_slist;

namespace feeds {

struct FetchOptions {
  std::optional<std::string> userAgent;  // nullopt: libcurl sends none of its own
  long maxRedirects = 10;
  std::chrono::milliseconds totalTimeout{0};    // 0: no overall limit
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's default
  std::size_t maxBodyBytes = 0;                 // 0: unlimited
  // Abort a transfer that moves fewer than this many bytes per second for `lowSpeedTime`.
  long lowSpeedLimit = 0;
  std::chrono::seconds lowSpeedTime{0};
  // Where connections may go, asked for every address that a connection is about to be opened
  // to, redirects included; empty: anywhere. When set, the proxy variables are ignored, since a
  // proxy would resolve the host where no check can see it.
  AddressCheck allowAddress;
};

// The feed client: our User-Agent token, 10 redirects, and limits of our own so that one slow or
// endless feed cannot hold a worker or memory for ever (60 s in all, 32 MiB of body).
FetchOptions feedClientOptions();
// The discovery client: 5 s in all, 10 redirects, no User-Agent, 32 MiB of body.
FetchOptions discoveryClientOptions();

// Connections stay open in a pool of libcurl handles and are reused by later calls from any
// thread. Only http and https are allowed, also for redirects.
class CurlFetcher final : public HttpFetcher, public ConditionalFetcher, public HttpPoster {
 public:
  explicit CurlFetcher(FetchOptions options);
  ~CurlFetcher() override;
  nostr::Result<HttpResponse> Get(const std::string& url) override;
  nostr::Result<HttpResponse> GetIfChanged(const std::string& url,
                                           const Validators& validators) override;
  nostr::Result<HttpResponse> PostForm(const std::string& url, const std::string& body) override;

 private:
  // `form`: POST it instead of a GET.
  nostr::Result<HttpResponse> perform(const std::string& url, curl_slist* headers,
                                      const std::string* form = nullptr);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace feeds
