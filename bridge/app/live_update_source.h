#pragma once
// UPDATES=live: the feed scheduler over its schedule store and the backend's live cluster,
// with the WebSub subscriber when PUBLIC_URL and a hub client are given. Owns all of them, in
// the order they must go away: WebSub, then the scheduler, then what it used.

#include <memory>

#include "bridge/app/live_cluster.h"
#include "bridge/core/feed_keys.h"
#include "bridge/live/feed_scheduler.h"
#include "bridge/live/update_source.h"
#include "bridge/live/websub_subscriber.h"
#include "bridge/state/schedule_store.h"
#include "feeds/http_poster.h"

namespace bridge {

class LiveUpdateSource final : public UpdateSource {
 public:
  // What the scheduler is made of; `leases` null: the cluster's. The references outlive the
  // source.
  struct Parts {
    FeedSchedulerParts scheduler;
    feeds::FeedPoller& poller;
    std::unique_ptr<ScheduleStore> records;
    LiveCluster cluster;
    FeedLeases* leases;
    LiveUpdatePolicy policy;
    const nostr::Clock& clock;
    // WebSub, with a non-empty policy.publicUrl: the hub client (null: none) and the keys that
    // sign subscriptions.
    feeds::HttpPoster* hubClient;
    const FeedKeys& keys;
  };

  explicit LiveUpdateSource(Parts parts);
  ~LiveUpdateSource() override;

  void AddRoutes(quobin::Router& router) override;
  void HandOver() override;
  void Stop() override;

  FeedScheduler& scheduler() const { return *scheduler_; }
  // nullptr without WebSub.
  WebSubSubscriber* webSub() const { return webSub_.get(); }

 private:
  std::unique_ptr<ScheduleStore> records_;
  LiveCluster cluster_;
  std::unique_ptr<FeedScheduler> scheduler_;
  std::unique_ptr<WebSubSubscriber> webSub_;
};

}  // namespace bridge
