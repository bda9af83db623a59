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

int registrationFailureStatus(const RegistrationFailure& failure, std::string_view given,
                              feeds::HttpFetcher& client) {
  using Kind = RegistrationFailure::Kind;
  if (failure.kind == Kind::kUnavailable) return 503;
  if (failure.kind == Kind::kTooLong) return 400;
  if (failure.kind == Kind::kBadKey || failure.kind == Kind::kStore) return 500;
  const std::string url(failure.kind == Kind::kNoFeed ? given : failure.feedUrl);
  auto response = client.Get(url);
  if (!response) return isTimeout(response.error()) ? 504 : 502;
  if (response->status < 200 || response->status > 299) return 502;
  return 422;
}

}  // namespace bridge
