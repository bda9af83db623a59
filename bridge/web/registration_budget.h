#pragma once
// How many registrations one client address may ask for: REGISTRATIONS_PER_MINUTE, as a burst of
// that many and then one every minute/REGISTRATIONS_PER_MINUTE. /create and POST /api/feeds take
// one each, an OPML import takes one whatever it holds. Safe from any thread; the clock is
// injected, so tests move time by hand.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "bridge/core/prometheus_metrics.h"
#include "framework/http.h"
#include "nostr/clock.h"
#include "nostr/thread_annotations.h"

namespace bridge {

// Registration requests of one address running at once (/create, POST /api/feeds), and OPML
// imports; the address's further requests wait their turn without a thread (quobin::Router).
inline constexpr std::size_t kRegistrationsRunningPerAddress = 8;
inline constexpr std::size_t kImportsRunningPerAddress = 2;

class RegistrationBudget {
 public:
  // 0 per minute: no budget, every registration is taken. `metrics`, when given, counts each
  // refusal as a rate_limited registration; it outlives the budget.
  RegistrationBudget(std::size_t perMinute, const nostr::Clock& clock, Metrics* metrics = nullptr);

  // Takes one registration of `address`: nullopt when taken, otherwise the whole seconds until
  // the address may ask again (at least 1), for Retry-After.
  std::optional<std::chrono::seconds> Take(const std::string& address);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void forgetIdleLocked(TimePoint now) REQUIRES(mutex_);

  const std::size_t perMinute_;
  const std::chrono::steady_clock::duration interval_;  // a minute / perMinute_
  const nostr::Clock& clock_;
  Metrics* const metrics_;
  nostr::Mutex mutex_;
  // Per address, when its budget is whole again (a virtual schedule of one registration per
  // interval). An address whose time has passed is whole and may be forgotten.
  std::unordered_map<std::string, TimePoint> wholeAt_ GUARDED_BY(mutex_);
  std::size_t forgetAt_ GUARDED_BY(mutex_);
};

// The answer text of a registration refused by the budget, given RegistrationBudget::Take's wait.
std::string overBudgetMessage(std::chrono::seconds wait);

// Takes one registration of the request's client address. Beyond the budget: sets Retry-After on
// `response` and returns the refusal's text, for the caller's 429 in its own format.
std::optional<std::string> refuseOverBudget(RegistrationBudget& budget,
                                            const quobin::HttpRequest& request,
                                            quobin::HttpResponse& response);

}  // namespace bridge
