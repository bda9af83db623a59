#include "bridge/app/metered_fetcher.h"

#include "bridge/web/registration_status.h"

namespace bridge {

nostr::Result<feeds::HttpResponse> MeteredFetcher::Get(const std::string& url) {
  const auto started = std::chrono::steady_clock::now();
  auto response = inner_.Get(url);
  using Outcome = Metrics::DownloadOutcome;
  Outcome outcome = Outcome::kOk;
  if (!response) {
    outcome = isTimeout(response.error()) ? Outcome::kTimedOut : Outcome::kFailed;
  } else if (response->status < 200 || response->status > 299) {
    outcome = Outcome::kHttpError;
  }
  metrics_.FeedDownloaded(outcome, std::chrono::steady_clock::now() - started);
  return response;
}

}  // namespace bridge
