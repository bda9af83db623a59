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
};

// The storage's `ready` for `request`: it holds only a weak reference, so a request dropped by
// a closing connection is not resumed.
PreparingQuerier::Ready readyFor(const std::shared_ptr<ParkedRequest>& request);

// Where a message task parks its REQ; the connection's, for the task that runs now.
class RequestParking {
 public:
  virtual ~RequestParking() = default;
  // Holds `request` until it resumes or the connection closes, and sets its `resume`. False
  // when the connection is closed already: the request is then dropped.
  virtual bool Park(std::shared_ptr<ParkedRequest> request) = 0;
  // Takes back a request whose `ready` came between Park and the task's arrival.
  virtual void Unpark(const ParkedRequest& request) = 0;
};

// The parked REQs of one connection (at most its messages in flight). Any thread.
class ParkedRequests {
 public:
  // False once Close ran.
  bool Add(std::shared_ptr<ParkedRequest> request);
  // Removes `request`; false when it is no longer held (the connection closed meanwhile).
  bool Take(const ParkedRequest& request);
  // Drops every parked request, and with it its prepared object (which cancels its pending
  // work); later Adds fail.
  void Close();

 private:
  nostr::Mutex mutex_;
  std::vector<std::shared_ptr<ParkedRequest>> parked_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace quobin
