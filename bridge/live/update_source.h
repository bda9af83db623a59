#pragma once
// How new feed items reach the open subscriptions, chosen once at start from UPDATES: the single
// update pass (once_pass.h) or the feed scheduler with WebSub (the relay's live updates).
// The relay owns one and stops it before the parts it uses go away.

namespace quobin {
class Router;
}

namespace bridge {

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // Routes of its own (the WebSub callback), added once before serving.
  virtual void AddRoutes(quobin::Router&) {}
  // At a clean stop, before the server closes its connections: stops bringing items and gives
  // the feeds it keeps fresh to the other instances at once (the subscriptions here still get
  // what those publish until they are closed). Nothing for a lone instance.
  virtual void HandOver() {}
  // Ends its threads; one blocked on the update queue returns once the queue is closed. Called
  // once, before the destructor.
  virtual void Stop() = 0;
};

}  // namespace bridge
