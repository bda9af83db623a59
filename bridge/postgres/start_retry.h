#pragma once
// Opening what lives in PostgreSQL at start, again and again while the server cannot be reached
// (not up yet, restarting, or out of connection slots: max_connections), with a back-off from
// 250 ms doubling to 10 s, a quarter of it random so that instances waiting together spread
// out, and a log line per failed attempt naming the reason and the wait. It never gives up by
// itself, as a service manager restarting the program would not either; a stop request ends
// the wait. Any other failure (a refused schema, another SECRET) ends it at once.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bridge/state/key_value_store.h"
#include "nostr/error.h"

namespace bridge {

struct StartRetry {
  std::stop_token stop;  // a stop signal during start-up
  std::function<void(std::string_view message)> log = [](std::string_view) {};
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds most{10'000};
};

// After failed attempt number `attempt` (from 1) of opening `what`: logs and waits; false when
// a stop was requested meanwhile.
bool waitToRetry(const StartRetry& retry, std::string_view what, const nostr::Error& error,
                 int attempt);

// Runs `open` until it succeeds or fails other than with ErrStorageUnavailable.
template <typename T, typename Open>
nostr::Result<T> openRetrying(const StartRetry& retry, std::string_view what, const Open& open) {
  for (int attempt = 1;; ++attempt) {
    nostr::Result<T> opened = open();
    if (opened || !opened.error().Is(ErrStorageUnavailable())) return opened;
    if (!waitToRetry(retry, what, opened.error(), attempt)) {
      return nostr::Fail("stopped while waiting to open " + std::string(what));
    }
  }
}

}  // namespace bridge
