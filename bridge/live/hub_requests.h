#pragma once
// WebSub hub requests, apart from the feed polls: `hubConcurrency` threads of their own, a queue
// holding at most one request per feed (a newer one replaces the one still waiting), and at most
// `perHost` requests at once to one hub name and `perAddress` to one hub address (learned from
// its last answer). Hubs that stall so hold only their own share of these threads, never a poll,
// and each request ends at the client's deadline.
//
// Safe from any thread. Stop (or the destructor) joins the threads once their work ends; the
// requests and jobs still queued are dropped, their callbacks never run.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/core/live_updates.h"
#include "feeds/http_poster.h"
#include "nostr/thread_annotations.h"

namespace bridge {

class HubRequests {
 public:
  // Runs on a request thread with the hub's answer or the error.
  using Done = std::function<void(const nostr::Result<feeds::HttpResponse>&)>;

  // `client` outlives this.
  HubRequests(feeds::HttpPoster& client, const LiveUpdatePolicy& policy);
  ~HubRequests();
  HubRequests(const HubRequests&) = delete;
  HubRequests& operator=(const HubRequests&) = delete;

  // Queues a form POST to `hub` on behalf of the feed of `feedKey`.
  void Post(const std::string& feedKey, std::string hub, std::string form, Done done);
  // The same POST sent on this thread when the hub has room now (else queued as by Post), for
  // callers on a thread that may wait for a hub.
  void Send(const std::string& feedKey, std::string hub, std::string form, Done done);
  // Runs `job` on one of the threads, before any queued request; it may call Send.
  void Run(std::function<void()> job);
  void Stop();

  // Requests queued and not yet sent (tests).
  std::size_t Waiting() const;

 private:
  struct Request {
    std::string feedKey;
    std::string hub;
    std::string form;
    Done done;
    std::string host;     // of the hub
    std::string address;  // of the hub as last seen, held while the request is out
  };
  using Queue = std::list<Request>;

  static Request requestOf(const std::string& feedKey, std::string hub, std::string form,
                           Done done);
  void run();
  void queueLocked(Request request) REQUIRES(mu_);
  bool hasRoomLocked(const Request& request) const REQUIRES(mu_);
  void takeSlotsLocked(Request& request) REQUIRES(mu_);
  // Sends `request`, which holds its slots, and gives them back.
  void perform(const Request& request) EXCLUDES(mu_);

  feeds::HttpPoster& client_;
  const std::size_t perHost_;
  const std::size_t perAddress_;

  mutable nostr::Mutex mu_;
  std::condition_variable_any changed_;  // over mu_
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<std::function<void()>> jobs_ GUARDED_BY(mu_);
  Queue queue_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Queue::iterator> queuedFor_ GUARDED_BY(mu_);  // by feed key
  std::unordered_map<std::string, std::size_t> hostActive_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> addressActive_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> hostAddress_ GUARDED_BY(mu_);  // learned
  std::vector<std::thread> threads_;
};

}  // namespace bridge
