#pragma once
// When a feed is polled next: pure functions of what the last poll found and the policy.
//
// A feed starts at its own update hint (RSS ttl, syndication period), else at the policy's
// minimum; then each poll that brings new items halves the interval and each that brings none
// lengthens it by half, so it follows how often the feed really changes. The HTTP freshness of
// the answer (max-age, Expires) is a floor: a server that says its answer stays fresh for an
// hour is not asked again sooner. Failures back off exponentially from the minimum, and a
// longer Retry-After is waited out in full. Every result lies within [pollMin, pollMax].

#include <chrono>
#include <optional>

#include "bridge/core/live_updates.h"

namespace bridge {

std::chrono::seconds firstPollInterval(std::optional<std::chrono::seconds> feedHint,
                                       std::optional<std::chrono::seconds> freshFor,
                                       const LiveUpdatePolicy& policy);

std::chrono::seconds nextPollInterval(std::chrono::seconds previous, bool newItems,
                                      std::optional<std::chrono::seconds> freshFor,
                                      const LiveUpdatePolicy& policy);

// `failures` counts the failed polls in a row, this one included (1 or more).
std::chrono::seconds failureDelay(int failures, std::optional<std::chrono::seconds> retryAfter,
                                  const LiveUpdatePolicy& policy);

}  // namespace bridge
