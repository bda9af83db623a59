#include "bridge/postgres/start_retry.h"

#include <algorithm>
#include <condition_variable>
#include <random>

#include "nostr/thread_annotations.h"

namespace bridge {

bool waitToRetry(const StartRetry& retry, std::string_view what, const nostr::Error& error,
                 int attempt) {
  auto delay = retry.first;
  for (int i = 1; i < attempt && delay < retry.most; ++i) delay *= 2;
  delay = std::min(delay, retry.most);
  thread_local std::minstd_rand random{std::random_device{}()};
  delay -= std::chrono::milliseconds(
      std::uniform_int_distribution<int64_t>(0, delay.count() / 4)(random));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(delay.count()) / 1000);
  retry.log("cannot open " + std::string(what) + " yet (" + error.message() +
            "); trying again in " + seconds + " s (attempt " + std::to_string(attempt) + ")");
  nostr::Mutex mu;
  std::condition_variable_any wake;
  nostr::MutexLock lock(mu);
  wake.wait_for(mu, retry.stop, delay, [] { return false; });
  return !retry.stop.stop_requested();
}

}  // namespace bridge
