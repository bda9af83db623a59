#pragma once
// A call that was started without waiting for its result (a download, a parse): its callback
// runs once, later, on a thread of the callee's. Cancel says the caller no longer wants the
// result; work that nobody else waits for then stops, and the callback runs with an error (or
// with the result, when it was already on its way). Safe from any thread, any number of times.

#include <functional>
#include <memory>

namespace feeds {

class PendingCall {
 public:
  virtual ~PendingCall() = default;
  virtual void Cancel() = 0;
};

// What an asynchronous call hands back: null when its callback has already run (on the
// caller's thread, inside the call), so there is nothing left to cancel.
using PendingHandle = std::shared_ptr<PendingCall>;

// Where a callee runs work that must not run on its own event thread (parsing a downloaded
// feed, say). Tests and simple callers run it at once.
using Executor = std::function<void(std::move_only_function<void()>)>;

}  // namespace feeds
