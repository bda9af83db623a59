#pragma once
// Where the feed scheduler sends the events it built for open subscriptions. A lone instance
// puts them into its own update queue (LocalUpdates), which the framework's injector fans out;
// instances sharing a PostgreSQL registry publish them to all instances (postgres_fanout.h).

#include "framework/event_queue.h"
#include "nostr/event.h"

namespace bridge {

class UpdatePublisher {
 public:
  virtual ~UpdatePublisher() = default;
  // Sends `event` on its way; false when it could not be (the queue closed, the database out
  // of reach), so the caller keeps the item as not yet sent.
  virtual bool Publish(nostr::Event event) = 0;
};

class LocalUpdates final : public UpdatePublisher {
 public:
  explicit LocalUpdates(quobin::EventQueue& queue) : queue_(queue) {}
  bool Publish(nostr::Event event) override { return queue_.Put(std::move(event)); }

 private:
  quobin::EventQueue& queue_;
};

}  // namespace bridge
