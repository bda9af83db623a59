#pragma once
// The feed scheduler of live updates: keeps every registered feed that at least one open
// subscription names (as an author, for kinds 0 or 1 or any kind) fresh, and sends what is new
// through the relay's update queue, so the framework's injector fans it out to every matching
// subscription.
//
// - Each feed is polled at an interval of its own (see poll_interval.h) with a conditional GET;
//   a 304 costs no parsing. A full answer replaces the feed-cache entry.
// - An item not sent before (seen_items.h) becomes a note, signed once, and goes into the
//   update queue; a changed profile (title, description, link, image) goes out as a new
//   profile. A feed first met without a record starts from what the feed cache holds (what the
//   subscription was answered with); when the cache holds nothing, its first download only
//   records the items, so a new subscription is not flooded with old ones.
// - At most `concurrency` downloads at once, `perHost` per host name and `perAddress` per
//   server address (learned from the feed's last answer), so one slow server cannot hold the
//   others, however many names it answers to. A download that stalls ends at the client's
//   deadline and counts as a failure, so such a feed backs off as a failing one; and feeds whose
//   last poll failed hold at most half the downloads, so servers that stall or fail from their
//   first answer on (whose address is never learned) leave the others room. A feed waits for
//   that share if it needs it, then for its name's slot, then for its address's. The records go
//   to the schedule store in batches, at most a second apart.
// - Only feeds whose lease this instance holds (feed_leases.h) are kept fresh: with instances
//   sharing a registry, each feed is polled by one of them, which publishes what is new to all
//   (update_publisher.h). A feed taken over starts from the record its last owner stored, so
//   such owners store a record as soon as its items went out.
//
// Threads: one scheduling thread that sleeps until the next due time (with a test clock it
// re-reads the clock every 50 ms) and `concurrency` workers that poll and deliver; the hub
// follower's requests run on threads of its own. Every public member is safe from any thread. The
// collaborators outlive the scheduler; Stop (or the destructor) joins every thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/core/feed_leases.h"
#include "bridge/core/live_updates.h"
#include "bridge/core/process_log.h"
#include "bridge/core/update_publisher.h"
#include "bridge/events/event_maker.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/schedule_store.h"
#include "feeds/feed.h"
#include "feeds/feed_poller.h"
#include "nostr/clock.h"
#include "nostr/thread_annotations.h"

namespace bridge {

// The collaborators the scheduler reads feeds and subscriptions through; all outlive it.
struct FeedSchedulerParts {
  const EventMaker& events;
  FeedRegistry& registry;
  ProcessLog& log;
  // The distinct filters of the open subscriptions now.
  std::function<std::vector<nostr::Filter>()> listeningFilters;
};

// The WebSub side as the scheduler sees it.
class HubFollower {
 public:
  virtual ~HubFollower() = default;
  // After each successful poll of a feed that named a hub (in its last full download), with
  // those links. On a worker; does not wait for the hub.
  virtual void OnLinks(const std::string& feedKey, const std::string& feedUrl,
                       const feeds::HubLinks& links) = 0;
  // True while a hub delivers the feed's updates: it is then polled only every pollMax.
  virtual bool ReceivesPushes(const std::string& feedKey) = 0;
  // Starts the work that has come due (lease renewals) on the follower's own threads; called
  // on every turn of the scheduling thread, so it must not wait.
  virtual void RunDueWork(std::chrono::steady_clock::time_point now) = 0;
};

class FeedScheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `leases` and `publisher` outlive the scheduler.
  FeedScheduler(FeedSchedulerParts parts, feeds::FeedPoller& poller, ScheduleStore& store,
                LiveUpdatePolicy policy, const nostr::Clock& clock, FeedLeases& leases,
                UpdatePublisher& publisher);
  ~FeedScheduler();
  FeedScheduler(const FeedScheduler&) = delete;
  FeedScheduler& operator=(const FeedScheduler&) = delete;

  // Set before Start; not owned.
  void SetHubFollower(HubFollower* follower) { follower_ = follower; }
  void Start();
  // Stops the threads (a worker blocked on the update queue returns once it is closed), writes
  // the records not yet stored and gives up the leases (FeedLeases::Leave).
  void Stop();
  // Looks at the subscriptions and the clock again now (tests call it after moving the clock).
  void Wake();

  // Sends what is new in `feed`, a pushed copy of the feed of `feedKey`. False when that feed is
  // not scheduled (no open subscription names it, or another instance holds its lease).
  bool DeliverPushed(const std::string& feedKey, const feeds::Feed& feed);
  // Feeds being kept fresh now (by this instance).
  std::size_t ScheduledCount() const;
  // Whether an open subscription names the feed of `feedKey`, so it is kept fresh.
  bool IsScheduled(const std::string& feedKey) const;
  // Polls finished so far (their next due time set), failed ones included.
  std::size_t CompletedPolls() const;

  const LiveUpdatePolicy& policy() const { return policy_; }

 private:
  struct Entry {
    std::string feedKey;
    Entity entity;
    std::string host;
    nostr::Mutex mu;  // held while the feed is polled or a push delivered: one at a time
    ScheduleRecord record GUARDED_BY(mu);
    bool baseline GUARDED_BY(mu) = false;  // the first download only records the items
    // Read and written under the scheduler's mu_ (a mark here cannot name another object's lock).
    TimePoint due{};
    bool busy = false;         // waiting for its host or address, queued or polling
    bool wanted = true;        // some subscription still names it
    std::string address;       // where its last answer came from ("" before any)
    std::string heldAddress;   // whose address slot its poll holds ("" none)
    bool failing = false;      // its last poll failed
    bool heldFailing = false;  // its poll holds a place in the failing feeds' share
  };
  struct Due {
    TimePoint at;
    std::shared_ptr<Entry> entry;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  void runScheduler();
  void runWorker();
  void reconcile();
  // A feed's entry from its stored record, else from the cached copy (`fromCache` set), else
  // as a baseline; null when it is not registered.
  std::shared_ptr<Entry> makeEntry(const std::string& feedKey, bool& fromCache);
  void releaseDueLocked(TimePoint now) REQUIRES(mu_);
  void admitLocked(std::shared_ptr<Entry> entry) REQUIRES(mu_);
  void admitToHostLocked(std::shared_ptr<Entry> entry) REQUIRES(mu_);
  void admitToAddressLocked(std::shared_ptr<Entry> entry) REQUIRES(mu_);
  void startPollLocked(std::shared_ptr<Entry> entry) REQUIRES(mu_);
  void releaseSlotsLocked(Entry& entry) REQUIRES(mu_);
  void pollFeed(const std::shared_ptr<Entry>& entry);
  void finishPoll(const std::shared_ptr<Entry>& entry, std::chrono::seconds delay, bool changed,
                  bool failed, std::string address);
  // Whether `feed` held new items, once all went out; nullopt when they did not.
  std::optional<bool> deliver(Entry& entry, const feeds::Feed& feed) REQUIRES(entry.mu);
  void flushRecords();
  void saveRecords(const std::vector<std::pair<std::string, ScheduleRecord>>& records);
  void enqueueLocked(std::function<void()> job) REQUIRES(mu_);

  const FeedSchedulerParts parts_;
  feeds::FeedPoller& poller_;
  ScheduleStore& store_;
  const LiveUpdatePolicy policy_;
  const nostr::Clock& clock_;
  FeedLeases& leases_;
  UpdatePublisher& publisher_;
  const std::chrono::milliseconds reconcilePeriod_;
  HubFollower* follower_ = nullptr;

  mutable nostr::Mutex mu_;
  std::condition_variable_any wake_;  // over mu_
  std::condition_variable_any work_;  // over mu_
  bool stopping_ GUARDED_BY(mu_) = false;
  bool reconcileNow_ GUARDED_BY(mu_) = true;
  TimePoint nextReconcile_ GUARDED_BY(mu_){};
  std::unordered_map<std::string, std::shared_ptr<Entry>> feeds_ GUARDED_BY(mu_);
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> hostActive_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::deque<std::shared_ptr<Entry>>> hostWaiting_;  // ditto
  const std::size_t failingShare_;
  std::size_t failingActive_ GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<Entry>> failingWaiting_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> addressActive_ GUARDED_BY(mu_);
  // Feeds that hold their name's slot and wait for their address's.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Entry>>> addressWaiting_;  // ditto
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ScheduleRecord> unsaved_ GUARDED_BY(mu_);
  std::size_t completedPolls_ GUARDED_BY(mu_) = 0;

  std::thread scheduler_;
  std::vector<std::thread> workers_;
};

// The host of `url` in lower case ("" when it has none), the unit of the per-host limit.
std::string urlHost(std::string_view url);

}  // namespace bridge
