#include "bridge/web/registry_outage.h"

#include "bridge/state/key_value_store.h"
#include "bridge/web/api_json.h"

namespace bridge {

namespace {

// The pool reconnects by itself within a few seconds.
constexpr char kRetryAfterSeconds[] = "5";

}  // namespace

nostr::Status registryReadable(const FeedRegistry& registry) {
  return registry.WalkFrom("", 1, [](std::string_view, std::string_view) {});
}

void setOutageRetryAfter(quobin::HttpResponse& response) {
  response.SetHeader("Retry-After", kRetryAfterSeconds);
}

bool isRegistryOutage(const nostr::Error& error) { return error.Is(ErrStorageUnavailable()); }

bool answeredOutage(quobin::HttpResponse& response, const nostr::Error& error) {
  if (!isRegistryOutage(error)) return false;
  setOutageRetryAfter(response);
  answerJsonError(response, 503, kRegistryUnavailable);
  return true;
}

}  // namespace bridge
