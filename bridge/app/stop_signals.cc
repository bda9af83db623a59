#include "bridge/app/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace bridge {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  signalFd_ = signalfd(-1, &signals_, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // Without the descriptors nobody would take the signals: they then end the process at once,
  // as they did before there was a clean stop.
  if (signalFd_ < 0 || wakeFd_ < 0) pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  if (stopper_.joinable()) stopper_.join();
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void StopSignals::Watch(std::function<void(std::string_view)> stop, std::chrono::seconds bound,
                        std::function<void(std::string_view)> overdue) {
  if (signalFd_ < 0 || wakeFd_ < 0) return;
  watcher_ = std::thread([this, stop = std::move(stop), bound, overdue = std::move(overdue)] {
    watch(stop, bound, overdue);
  });
}

void StopSignals::watch(std::function<void(std::string_view)> stop, std::chrono::seconds bound,
                        std::function<void(std::string_view)> overdue) {
  bool timedOut = false;
  const std::string_view first = next(-1, timedOut);
  if (first.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The stop runs beside the watch, so that a second signal is heard while it runs.
  stopper_ = std::thread([stop = std::move(stop), first] { stop(first); });
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const std::string_view second =
      next(static_cast<int>(std::max<int64_t>(0, left.count())), timedOut);
  if (timedOut) {
    overdue("not done after " + std::to_string(bound.count()) + " s");
  } else if (!second.empty()) {
    overdue("a second " + std::string(second));
  }
}

std::string_view StopSignals::next(int timeoutMs, bool& timedOut) {
  timedOut = false;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0) continue;  // EINTR: nothing to do but wait again
    if (ready == 0) {
      timedOut = true;
      return "";
    }
    if ((fds[1].revents & POLLIN) != 0) return "";
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof info) != sizeof info) continue;
    return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
  }
}

}  // namespace bridge
