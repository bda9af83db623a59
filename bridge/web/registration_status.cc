#include "bridge/web/registration_status.h"

#include <string>

namespace bridge {

bool isTimeout(const nostr::Error& error) {
  // libcurl's texts for CURLE_OPERATION_TIMEDOUT: "Operation timed out after ...",
  // "Connection timed out after ...", "Timeout was reached".
  const std::string& text = error.message();
  return text.find("timed out") != std::string::npos ||
         text.find("Timeout was reached") != std::string::npos;
}

namespace {

// The status that needs no download, or 0.
int statusWithoutDownload(const RegistrationFailure& failure) {
  using Kind = RegistrationFailure::Kind;
  if (failure.kind == Kind::kUnavailable) return 503;
  if (failure.kind == Kind::kTooLong) return 400;
  if (failure.kind == Kind::kBadKey || failure.kind == Kind::kStore) return 500;
  return 0;
}

// The URL that failed, to be fetched again.
std::string failedURL(const RegistrationFailure& failure, std::string_view given) {
  return std::string(failure.kind == RegistrationFailure::Kind::kNoFeed ? given : failure.feedUrl);
}

int statusOfAnswer(const nostr::Result<feeds::HttpResponse>& response) {
  if (!response) return isTimeout(response.error()) ? 504 : 502;
  if (response->status < 200 || response->status > 299) return 502;
  return 422;
}

}  // namespace

int registrationFailureStatus(const RegistrationFailure& failure, std::string_view given,
                              feeds::HttpFetcher& client) {
  if (int status = statusWithoutDownload(failure)) return status;
  return statusOfAnswer(client.Get(failedURL(failure, given)));
}

feeds::PendingHandle startFailureStatus(const RegistrationFailure& failure, std::string_view given,
                                        feeds::HttpFetcher& client, std::function<void(int)> done) {
  if (int status = statusWithoutDownload(failure)) {
    done(status);
    return nullptr;
  }
  return client.StartGet(failedURL(failure, given),
                         [done = std::move(done)](nostr::Result<feeds::HttpResponse> response) {
                           done(statusOfAnswer(response));
                         });
}

}  // namespace bridge
