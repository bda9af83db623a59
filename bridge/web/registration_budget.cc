#include "bridge/web/registration_budget.h"

#include <algorithm>

namespace bridge {
namespace {

// Addresses remembered before those whose budget is whole again are forgotten; the bound grows
// with the addresses still counted, so forgetting costs little per registration.
constexpr std::size_t kForgetAt = 4096;

std::chrono::steady_clock::duration intervalOf(std::size_t perMinute) {
  if (perMinute == 0) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) /
         perMinute;
}

}  // namespace

RegistrationBudget::RegistrationBudget(std::size_t perMinute, const nostr::Clock& clock,
                                       Metrics* metrics)
    : perMinute_(perMinute),
      interval_(intervalOf(perMinute)),
      clock_(clock),
      metrics_(metrics),
      forgetAt_(kForgetAt) {}

std::optional<std::chrono::seconds> RegistrationBudget::Take(const std::string& address) {
  if (perMinute_ == 0) return std::nullopt;
  const TimePoint now = clock_.Now();
  nostr::MutexLock lock(mutex_);
  auto [entry, added] = wholeAt_.try_emplace(address, now);
  TimePoint& wholeAt = entry->second;
  wholeAt = std::max(wholeAt, now);
  // The burst: the whole budget is perMinute_ intervals ahead of now.
  const auto burst = interval_ * static_cast<std::int64_t>(perMinute_);
  if (wholeAt + interval_ - now > burst) {
    const auto wait = wholeAt + interval_ - now - burst;
    if (metrics_ != nullptr) metrics_->Registered(Metrics::RegistrationOutcome::kRateLimited);
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
  }
  wholeAt += interval_;
  if (added && wholeAt_.size() >= forgetAt_) forgetIdleLocked(now);
  return std::nullopt;
}

void RegistrationBudget::forgetIdleLocked(TimePoint now) {
  std::erase_if(wholeAt_, [now](const auto& entry) { return entry.second <= now; });
  forgetAt_ = std::max(kForgetAt, 2 * wholeAt_.size());
}

std::string overBudgetMessage(std::chrono::seconds wait) {
  return "too many registrations from this address, try again in " + std::to_string(wait.count()) +
         " s";
}

std::optional<std::string> refuseOverBudget(RegistrationBudget& budget,
                                            const quobin::HttpRequest& request,
                                            quobin::HttpResponse& response) {
  const auto wait = budget.Take(request.clientAddress);
  if (!wait) return std::nullopt;
  response.SetHeader("Retry-After", std::to_string(wait->count()));
  return overBudgetMessage(*wait);
}

}  // namespace bridge
