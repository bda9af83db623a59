#include "feeds/curl_fetcher.h"

#include <future>
#include <utility>
#include <vector>

namespace feeds {
namespace {

constexpr std::size_t kFeedBodyLimit = 32u << 20;

bool isHeaderValue(const std::string& value) {
  return !value.empty() && value.find_first_of("\r\n") == std::string::npos;
}

std::vector<std::string> conditionalHeaders(const Validators& validators) {
  std::vector<std::string> lines;
  if (isHeaderValue(validators.etag)) lines.push_back("If-None-Match: " + validators.etag);
  if (isHeaderValue(validators.lastModified)) {
    lines.push_back("If-Modified-Since: " + validators.lastModified);
  }
  return lines;
}

}  // namespace

FetchOptions feedClientOptions() {
  FetchOptions options;
  options.userAgent = "tavrin/1.0";
  options.maxRedirects = 10;
  options.totalTimeout = std::chrono::seconds(60);
  options.maxBodyBytes = kFeedBodyLimit;
  return options;
}

FetchOptions discoveryClientOptions() {
  FetchOptions options;
  options.maxRedirects = 10;
  options.totalTimeout = std::chrono::seconds(5);
  options.maxBodyBytes = kFeedBodyLimit;
  return options;
}

CurlFetcher::CurlFetcher(FetchEngine& engine, FetchOptions options)
    : engine_(engine), options_(std::make_shared<const FetchOptions>(std::move(options))) {}

TransferRequest CurlFetcher::request(const std::string& url) const {
  TransferRequest request;
  request.url = url;
  request.options = options_;
  return request;
}

nostr::Result<HttpResponse> CurlFetcher::Get(const std::string& url) { return wait(request(url)); }

nostr::Result<HttpResponse> CurlFetcher::GetIfChanged(const std::string& url,
                                                      const Validators& validators) {
  TransferRequest conditional = request(url);
  conditional.headers = conditionalHeaders(validators);
  return wait(std::move(conditional));
}

nostr::Result<HttpResponse> CurlFetcher::PostForm(const std::string& url, const std::string& body) {
  TransferRequest post = request(url);
  post.form = body;
  return wait(std::move(post));
}

PendingHandle CurlFetcher::StartGet(const std::string& url, FetchDone done) {
  return engine_.Start(request(url), std::move(done));
}

PendingHandle CurlFetcher::StartGetIfChanged(const std::string& url, const Validators& validators,
                                             FetchDone done) {
  TransferRequest conditional = request(url);
  conditional.headers = conditionalHeaders(validators);
  return engine_.Start(std::move(conditional), std::move(done));
}

PendingHandle CurlFetcher::StartPostForm(const std::string& url, const std::string& body,
                                         FetchDone done) {
  TransferRequest post = request(url);
  post.form = body;
  return engine_.Start(std::move(post), std::move(done));
}

nostr::Result<HttpResponse> CurlFetcher::wait(TransferRequest request) {
  if (engine_.OnEngineThread()) {
    return nostr::Fail("a download cannot be waited for on the fetch engine's thread");
  }
  auto result = std::make_shared<std::promise<nostr::Result<HttpResponse>>>();
  std::future<nostr::Result<HttpResponse>> arrived = result->get_future();
  engine_.Start(std::move(request), [result](nostr::Result<HttpResponse> response) {
    result->set_value(std::move(response));
  });
  return arrived.get();
}

}  // namespace feeds
