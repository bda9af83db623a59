#pragma once
// While the registry's storage is out of reach (PostgreSQL down), the routes that need it
// answer 503 "registry unavailable" rather than as if it were empty: no 404 for a feed that is
// there, no empty NIP-05 answer, no 500. Stateless; safe from any thread.

#include <string_view>

#include "framework/http.h"
#include "nostr/error.h"

namespace bridge {

inline constexpr std::string_view kRegistryUnavailable = "registry unavailable";

// Whether `error` says the registry's storage is out of reach.
bool isRegistryOutage(const nostr::Error& error);
// When it is: answers 503 {"error":"registry unavailable"} with Retry-After and returns true.
bool answeredOutage(quobin::HttpResponse& response, const nostr::Error& error);

}  // namespace bridge
