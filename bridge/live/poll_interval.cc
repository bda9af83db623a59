#include "bridge/live/poll_interval.h"

#include <algorithm>

#include "nostr/bounded_count.h"

namespace bridge {

using std::chrono::seconds;

namespace {

seconds within(seconds value, const LiveUpdatePolicy& policy) {
  return std::clamp(value, policy.pollMin, std::max(policy.pollMin, policy.pollMax));
}

}  // namespace

seconds firstPollInterval(std::optional<seconds> feedHint, std::optional<seconds> freshFor,
                          const LiveUpdatePolicy& policy) {
  return within(std::max(feedHint.value_or(policy.pollMin), freshFor.value_or(seconds(0))), policy);
}

seconds nextPollInterval(seconds previous, bool newItems, std::optional<seconds> freshFor,
                         const LiveUpdatePolicy& policy) {
  // A stored interval may hold anything; growing it by half must stay in range.
  previous = nostr::boundedSeconds(previous.count());
  seconds next = newItems ? previous / 2 : previous + std::max(previous / 2, seconds(1));
  if (freshFor) next = std::max(next, *freshFor);
  return within(next, policy);
}

seconds failureDelay(int failures, std::optional<seconds> retryAfter,
                     const LiveUpdatePolicy& policy) {
  // 2^20 minimum intervals is past any maximum worth setting; the cap keeps the shift in range.
  const int doublings = std::clamp(failures, 1, 21) - 1;
  seconds delay = within(policy.pollMin * (int64_t{1} << doublings), policy);
  if (retryAfter) delay = std::max(delay, std::min(*retryAfter, policy.pollMax));
  return delay;
}

}  // namespace bridge
