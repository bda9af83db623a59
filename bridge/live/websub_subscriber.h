#pragma once
// The WebSub subscriber of live updates: when a scheduled feed names a hub (rel="hub", in the
// document or the Link header), the relay subscribes to the feed's topic with a callback under
// PUBLIC_URL ("<PUBLIC_URL>/websub?feed=<feed key>"), a secret of its own per feed (derived
// from the feed's key, never sent anywhere but to that hub), and the lease the hub grants; it
// renews the subscription when nine tenths of the lease have passed (never sooner than POLL_MIN
// after the verification; a lease past a year counts as a year), as long as an open
// subscription still names the feed (else the lease is left to run out).
//
// The callback route:
// - GET, the hub's verification of intent: the challenge is echoed only for a subscription we
//   asked for, with the same topic and mode; anything else gets 404.
// - POST, content distribution: accepted only with a valid X-Hub-Signature (sha256=...) over
//   the body and, when the hub names the topic, the topic we subscribed to. The body is read as
//   a feed and its new items go out as polled ones do. A bad signature gets 403, an unknown
//   feed or topic 404, a body over the feed size limit 413, a body that is no feed 400; none of
//   these changes anything.
// While a lease runs the scheduler polls the feed only every POLL_MAX, as a safety net.
//
// Requests to hubs go out on threads of their own (hub_requests.h), never on a poller's: a
// subscription is recorded as asked for at once and its answer handled when it comes.
//
// Subscriptions live in memory; after a restart the first poll of a feed with a known hub
// subscribes again. Safe from any thread; Stop (or the destructor) ends the hub requests.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/core/feed_keys.h"
#include "bridge/core/live_updates.h"
#include "bridge/core/process_log.h"
#include "bridge/live/feed_scheduler.h"
#include "bridge/live/hub_requests.h"
#include "bridge/state/feed_registry.h"
#include "feeds/feed_reading.h"
#include "feeds/http_poster.h"
#include "framework/http.h"
#include "nostr/clock.h"
#include "nostr/thread_annotations.h"

namespace bridge {

inline constexpr char kWebSubPath[] = "/websub";

// The per-subscription secret for the feed signed with `feedSigningKey`: 64 hex digits.
std::string webSubSecret(std::string_view feedSigningKey);

class WebSubSubscriber final : public HubFollower {
 public:
  // `reading` is how pushed copies are read (the event policy's). All but the policies outlive
  // the subscriber.
  WebSubSubscriber(const FeedKeys& keys, FeedRegistry& registry, feeds::FeedReading reading,
                   ProcessLog& log, feeds::HttpPoster& hubClient, FeedScheduler& scheduler,
                   LiveUpdatePolicy policy, const nostr::Clock& clock);

  void OnLinks(const std::string& feedKey, const std::string& feedUrl,
               const feeds::HubLinks& links) override;
  bool ReceivesPushes(const std::string& feedKey) override;
  void RunDueWork(std::chrono::steady_clock::time_point now) override;
  // The renewals that have come due by `now`, each a job that sends its request on the thread
  // that runs it when the hub has room (else queues it).
  std::vector<std::function<void()>> DueWork(std::chrono::steady_clock::time_point now);

  // Waits for the hub requests under way and drops those not sent yet.
  void Stop();

  // The callback route's handler (GET and POST).
  void HandleCallback(const quobin::HttpRequest& request, quobin::HttpResponse& response);
  std::string CallbackUrl(const std::string& feedKey) const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class State { kRequested, kActive, kRefused };
  struct Subscription {
    std::string hub;
    std::string topic;
    std::string secret;
    State state = State::kRequested;
    TimePoint since{};     // of the current state
    TimePoint renewAt{};   // kActive: when to subscribe again
    TimePoint leaseEnd{};  // kActive
    int failures = 0;      // refused or unanswered requests in a row
    bool renewing = false;
  };

  // `mayWait`: on a thread that may wait for the hub (else the request is queued).
  void subscribe(const std::string& feedKey, bool mayWait);
  void onAnswer(const std::string& feedKey, const std::string& hub,
                const nostr::Result<feeds::HttpResponse>& response);
  bool mayRetry(const Subscription& subscription, TimePoint now) const;
  void verify(const std::string& feedKey, const quobin::HttpRequest& request,
              quobin::HttpResponse& response);
  void distribute(const std::string& feedKey, const quobin::HttpRequest& request,
                  quobin::HttpResponse& response);

  const FeedKeys& keys_;
  FeedRegistry& registry_;
  const feeds::FeedReading reading_;
  ProcessLog& log_;
  FeedScheduler& scheduler_;
  const LiveUpdatePolicy policy_;
  const nostr::Clock& clock_;

  nostr::Mutex mu_;
  std::unordered_map<std::string, Subscription> subscriptions_ GUARDED_BY(mu_);
  TimePoint nextRenewal_ GUARDED_BY(mu_) = TimePoint::max();  // earliest renewAt
  // Last: its threads end before the state their answers update.
  HubRequests requests_;
};

}  // namespace bridge
