#include "bridge/app/metered_fetcher.h"

#include <utility>

#include "bridge/web/registration_status.h"

namespace bridge {
namespace {

void record(Metrics& metrics, const nostr::Result<feeds::HttpResponse>& response,
            std::chrono::steady_clock::time_point started) {
  using Outcome = Metrics::DownloadOutcome;
  Outcome outcome = Outcome::kOk;
  if (!response) {
    outcome = isTimeout(response.error()) ? Outcome::kTimedOut : Outcome::kFailed;
  } else if (response->status < 200 || response->status > 299) {
    outcome = Outcome::kHttpError;
  }
  metrics.FeedDownloaded(outcome, std::chrono::steady_clock::now() - started);
}

}  // namespace

nostr::Result<feeds::HttpResponse> MeteredFetcher::Get(const std::string& url) {
  const auto started = std::chrono::steady_clock::now();
  auto response = inner_.Get(url);
  record(metrics_, response, started);
  return response;
}

feeds::PendingHandle MeteredFetcher::StartGet(const std::string& url, feeds::FetchDone done) {
  const auto started = std::chrono::steady_clock::now();
  return inner_.StartGet(
      url, [this, started, done = std::move(done)](nostr::Result<feeds::HttpResponse> response) {
        record(metrics_, response, started);
        done(std::move(response));
      });
}

}  // namespace bridge
