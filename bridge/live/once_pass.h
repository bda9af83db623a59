#pragma once
// UPDATES=once: the update task, one thread that sleeps for the update delay and then runs the
// single update pass (update_pass.h) once. Stop joins it.

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "bridge/live/update_source.h"
#include "nostr/clock.h"

namespace bridge {

class OncePass final : public UpdateSource {
 public:
  // `pass` runs on the task's thread once `delay` has passed on `clock`, counted from now;
  // `clock` outlives the task.
  OncePass(std::function<void()> pass, const nostr::Clock& clock, std::chrono::milliseconds delay);
  void Stop() override;

 private:
  void run(std::stop_token stop, std::chrono::steady_clock::time_point due);

  const std::function<void()> pass_;
  const nostr::Clock& clock_;
  std::jthread task_;  // last: started once the members above are set
};

}  // namespace bridge
