#pragma once
// SIGTERM and SIGINT as a clean stop. Made first in the program entry, before any thread
// starts: the two signals are blocked in the calling thread, every later thread inherits the
// mask, and only the watcher thread takes them, from a signalfd. No signal handler runs, so no
// work runs in one.
//
// At the first signal the stop runs (on a thread of its own, joined by the destructor); from
// then the stop has a bound. A second signal, or the bound passing before the watcher is
// destroyed, runs the overdue action, which must end the process. Destroying the watcher ends
// it. Should the signalfd not open, the signals stay as they were: they end the process at once.

#include <signal.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace bridge {

// The program's stop bound and the part of it that HTTP requests in flight get: those get
// 5 s (a registration's discovery has 5 s), the close frames 1 s, the server's drain 2 s; a REQ
// that waits on a feed download (up to 60 s) is not waited for beyond the bound. The systemd
// unit's TimeoutStopSec is above it, so that systemd never has to kill.
inline constexpr std::chrono::seconds kStopLimit{10};
inline constexpr std::chrono::seconds kRequestsLimit{5};

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts the watcher; call once. `stop` gets the signal's name ("SIGTERM"); `overdue` gets
  // why the stop is cut short ("a second SIGINT", "not done after 10 s").
  void Watch(std::function<void(std::string_view signal)> stop, std::chrono::seconds bound,
             std::function<void(std::string_view why)> overdue);

 private:
  void watch(std::function<void(std::string_view)> stop, std::chrono::seconds bound,
             std::function<void(std::string_view)> overdue);
  // The next signal's name, or "" when the watcher is woken to end (or `timeoutMs` passed;
  // -1: no limit).
  std::string_view next(int timeoutMs, bool& timedOut);

  sigset_t signals_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // an eventfd the destructor writes to end the watcher
  std::thread watcher_;
  std::thread stopper_;  // runs the stop; joined after the watcher
};

}  // namespace bridge
