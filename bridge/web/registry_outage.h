#pragma once
// While the registry's storage is out of reach (PostgreSQL down), the routes that need it
// answer 503 "registry unavailable" rather than as if it were empty: no 404 for a feed that is
// there, no empty NIP-05 answer, no 500. Stateless; safe from any thread.

#include <string_view>

#include "bridge/state/feed_registry.h"
#include "framework/http.h"
#include "nostr/error.h"

namespace bridge {

inline constexpr std::string_view kRegistryUnavailable = "registry unavailable";

// One record read through the registry's store: whether it answers, and why not.
nostr::Status registryReadable(const FeedRegistry& registry);
// Whether `error` says the registry's storage is out of reach.
bool isRegistryOutage(const nostr::Error& error);
// Tells the client when to ask again while the registry is out of reach.
void setOutageRetryAfter(quobin::HttpResponse& response);
// When it is: answers 503 {"error":"registry unavailable"} with Retry-After and returns true.
bool answeredOutage(quobin::HttpResponse& response, const nostr::Error& error);

}  // namespace bridge
