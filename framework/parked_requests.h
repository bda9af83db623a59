#pragma once
// A REQ that waits for its storage (PreparingQuerier) without holding a thread: it is parked
// with the storage's prepared object, and resumed as a message task once the storage is ready.
//
// Two arrivals decide who goes on: the message task, once Prepare has returned, and the
// storage's `ready`. Whichever comes second continues the REQ; when `ready` ran inside Prepare,
// that is the task itself, at once, with nothing parked.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/relay_contracts.h"
#include "nostr/thread_annotations.h"

namespace quobin {

struct ParkedRequest {
  std::string id;
  std::size_t weight = 0;  // what it counts against the server's ParkingBudget
  nostr::Filters filters;  // kept afterwards by the subscription
  std::string notice;      // sent after the answers (a filter that failed to decode)
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<PreparedQuery> prepared;
  // Set when parked: runs the rest of the REQ on the connection's message pool. It holds no
  // strong reference to the connection, which holds this request.
  std::move_only_function<void(std::shared_ptr<ParkedRequest>)> resume;
  std::atomic<int> arrivals{0};

  // True for the second of the two arrivals: the caller goes on with the REQ.
  bool Arrive() { return arrivals.fetch_add(1, std::memory_order_acq_rel) == 1; }
  // Whether the storage's `ready` has already come.
  bool ReadyCame() const { return arrivals.load(std::memory_order_acquire) == 1; }
  // For a request that could not park: arrives, and waits on this thread for `ready`.
  void WaitForReady() {
    if (Arrive()) return;
    while (arrivals.load(std::memory_order_acquire) == 1) arrivals.wait(1);
  }
};

// What the parked REQs of one server may hold at once, counted in their weights (the text of
// their filters and a fixed share each), since a parked REQ holds no thread of the pool that
// would otherwise bound them. Beyond it a REQ waits for its storage on its worker, as it would
// without parking. Any thread.
class ParkingBudget {
 public:
  explicit ParkingBudget(std::size_t limit) : limit_(limit) {}
  bool TryTake(std::size_t weight);
  void Give(std::size_t weight) { used_.fetch_sub(weight, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The storage's `ready` for `request`: it holds only a weak reference, so a request dropped by
// a closing connection is not resumed.
PreparingQuerier::Ready readyFor(const std::shared_ptr<ParkedRequest>& request);

// Where a message task parks its REQ; the connection's, for the task that runs now.
class RequestParking {
 public:
  enum class Parked {
    kYes,
    kClosed,  // the connection is closed already: the request is dropped
    kNoRoom,  // the server's ParkingBudget is spent: the task waits for its storage
  };
  virtual ~RequestParking() = default;
  // Holds `request` until it resumes or the connection closes, and sets its `resume`.
  virtual Parked Park(std::shared_ptr<ParkedRequest> request) = 0;
  // Takes back a request whose `ready` came between Park and the task's arrival.
  virtual void Unpark(const ParkedRequest& request) = 0;
};

// The parked REQs of one connection (at most its messages in flight), within the server's
// budget. Any thread.
class ParkedRequests {
 public:
  explicit ParkedRequests(ParkingBudget& budget) : budget_(budget) {}
  ~ParkedRequests() { Close(); }
  ParkedRequests(const ParkedRequests&) = delete;
  ParkedRequests& operator=(const ParkedRequests&) = delete;

  RequestParking::Parked Add(std::shared_ptr<ParkedRequest> request);
  // Removes `request`; false when it is no longer held (the connection closed meanwhile).
  bool Take(const ParkedRequest& request);
  // Drops every parked request, and with it its prepared object (which cancels its pending
  // work); later Adds fail.
  void Close();

 private:
  ParkingBudget& budget_;
  nostr::Mutex mutex_;
  std::vector<std::shared_ptr<ParkedRequest>> parked_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace quobin
