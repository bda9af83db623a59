#include "bridge/app/live_update_source.h"

#include "framework/server.h"

namespace bridge {

LiveUpdateSource::LiveUpdateSource(Parts parts)
    : records_(std::move(parts.records)), cluster_(std::move(parts.cluster)) {
  FeedRegistry& registry = parts.scheduler.registry;
  ProcessLog& log = parts.scheduler.log;
  const feeds::FeedReading reading = parts.scheduler.events.policy().reading;
  scheduler_ = std::make_unique<FeedScheduler>(
      std::move(parts.scheduler), parts.poller, *records_, parts.policy, parts.clock,
      parts.leases != nullptr ? *parts.leases : *cluster_.leases, *cluster_.publisher);
  if (!parts.policy.publicUrl.empty() && parts.hubClient != nullptr) {
    webSub_ =
        std::make_unique<WebSubSubscriber>(parts.keys, registry, reading, log, *parts.hubClient,
                                           *scheduler_, parts.policy, parts.clock);
    scheduler_->SetHubFollower(webSub_.get());
  }
  scheduler_->Start();
}

LiveUpdateSource::~LiveUpdateSource() { Stop(); }

void LiveUpdateSource::AddRoutes(quobin::Router& router) {
  if (!webSub_) return;
  WebSubSubscriber* webSub = webSub_.get();
  router.Handle(kWebSubPath,
                [webSub](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
                  webSub->HandleCallback(request, response);
                });
}

void LiveUpdateSource::HandOver() {
  // Stopping the scheduler gives up its leases; WebSub's pushes then find no feed scheduled.
  if (cluster_.leases->HandsOver()) scheduler_->Stop();
}

void LiveUpdateSource::Stop() {
  if (webSub_) webSub_->Stop();
  scheduler_->Stop();
}

}  // namespace bridge
