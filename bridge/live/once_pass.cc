#include "bridge/live/once_pass.h"

#include <algorithm>
#include <condition_variable>

#include "nostr/thread_annotations.h"

namespace bridge {

OncePass::OncePass(std::function<void()> pass, const nostr::Clock& clock,
                   std::chrono::milliseconds delay)
    : pass_(std::move(pass)), clock_(clock) {
  // Due from now, not from whenever the new thread first runs.
  const auto due = clock_.Now() + delay;
  task_ = std::jthread([this, due](std::stop_token stop) { run(stop, due); });
}

void OncePass::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void OncePass::run(std::stop_token stop, std::chrono::steady_clock::time_point due) {
  // Sleeps in short steps and reads the clock after each, so that a test clock moved ahead by
  // hand is noticed promptly; the system clock costs a wake-up per step and nothing else.
  constexpr std::chrono::milliseconds kStep(50);
  {
    nostr::Mutex mu;
    std::condition_variable_any wake;
    nostr::MutexLock lock(mu);
    for (auto now = clock_.Now(); now < due; now = clock_.Now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      // Returns early only when the relay is being destroyed.
      wake.wait_for(mu, stop, std::min(left, kStep), [] { return false; });
      if (stop.stop_requested()) return;
    }
  }
  pass_();
}

}  // namespace bridge
