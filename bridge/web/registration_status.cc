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

}  // namespace

bool isTimeout(const nostr::Error& error) { return saysTimedOut(error.message()); }

int registrationFailureStatus(const RegistrationFailure& failure, std::string_view given,
                              feeds::HttpFetcher& client) {
  using Kind = RegistrationFailure::Kind;
  if (failure.kind == Kind::kUnavailable) return 503;
  if (failure.kind == Kind::kTooLong) return 400;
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
  const std::string url(failure.kind == Kind::kNoFeed ? withDefaultScheme(given) : failure.feedUrl);
  auto response = client.Get(url);
  if (!response) return isTimeout(response.error()) ? 504 : 502;
  if (response->status < 200 || response->status > 299) return 502;
  return 422;
}

}  // namespace bridge
