#include "bridge/web/registration_status.h"

#include <string>

namespace bridge {

namespace {

// libcurl's texts for CURLE_OPERATION_TIMEDOUT: "Operation timed out after ...",
// "Connection timed out after ...", "Timeout was reached".
bool saysTimedOut(std::string_view text) {
  return text.find("timed out") != std::string_view::npos ||
         text.find("Timeout was reached") != std::string_view::npos;
}

// The status that needs no download, or 0.
int statusWithoutDownload(const RegistrationFailure& failure) {
  using Kind = RegistrationFailure::Kind;
  if (failure.kind == Kind::kUnavailable) return 503;
  if (failure.kind == Kind::kTooLong || failure.kind == Kind::kNotUrl) return 400;
  if (failure.kind == Kind::kBadKey || failure.kind == Kind::kStore) return 500;
  // Discovery's own download says why no feed was found: asking again would take as long once
  // more (twice the time limit of a server that never answers).
  if (failure.kind == Kind::kNoFeed && (failure.fetchError || failure.fetchStatus != 0)) {
    if (failure.fetchError) return isTimeout(*failure.fetchError) ? 504 : 502;
    return failure.fetchStatus < 200 || failure.fetchStatus > 299 ? 502 : 422;
  }
  // The feed's own download ran out of time or failed with a status: the cause is known.
  if (failure.kind == Kind::kBadFeed && saysTimedOut(failure.message)) return 504;
  if (failure.message.starts_with("bad feed: http error: ")) return 502;
  return 0;
}

// The URL that failed, to be fetched again.
std::string failedURL(const RegistrationFailure& failure, std::string_view given) {
  return failure.kind == RegistrationFailure::Kind::kNoFeed ? withDefaultScheme(given)
                                                            : failure.feedUrl;
}

int statusOfAnswer(const nostr::Result<feeds::HttpResponse>& response) {
  if (!response) return isTimeout(response.error()) ? 504 : 502;
  if (response->status < 200 || response->status > 299) return 502;
  return 422;
}

}  // namespace

bool isTimeout(const nostr::Error& error) { return saysTimedOut(error.message()); }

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
