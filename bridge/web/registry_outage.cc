#include "bridge/web/registry_outage.h"

#include "bridge/state/key_value_store.h"
#include "bridge/web/api_json.h"

namespace bridge {

namespace {

// The pool reconnects by itself within a few seconds.
constexpr char kRetryAfterSeconds[] = "5";

}  // namespace

bool isRegistryOutage(const nostr::Error& error) { return error.Is(ErrStorageUnavailable()); }

bool answeredOutage(quobin::HttpResponse& response, const nostr::Error& error) {
  if (!isRegistryOutage(error)) return false;
  response.SetHeader("Retry-After", kRetryAfterSeconds);
  answerJsonError(response, 503, kRegistryUnavailable);
  return true;
}

}  // namespace bridge
