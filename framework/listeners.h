#pragma once
// The subscription registry of one server, and the fan-out of new events.
//
// The registry maps each connection to its subscriptions (id -> filters); the server owns it and
// hands it to its connections and its injector. `listenersMu` guards it; every operation takes
// it. Lock order: the server's clientsMu, then listenersMu, then a connection's send queue lock.
// The fan-out only enqueues (Subscriber::WriteEventShared never blocks), so holding listenersMu
// while sending never waits on a peer.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/event_queue.h"
#include "framework/websocket.h"
#include "nostr/event.h"
#include "nostr/filter.h"
#include "nostr/thread_annotations.h"

namespace quobin {

// A connection as the registry sees it. `retired` is set, under listenersMu, by the connection's
// cleanup (removeListener); setListener then registers nothing, so a message task that ends
// after the cleanup cannot leave a subscription behind for a closed connection.
class Subscriber : public WebSocket {
 public:
  // Sends `head` + `*event` + "]\n" as one text message; `head` and `*event` already escaped.
  virtual nostr::Status WriteEventShared(std::string head,
                                         std::shared_ptr<const std::string> event) = 0;

 private:
  friend class ListenerRegistry;
  bool retired_ = false;  // read and written under its registry's listenersMu
};

struct Listener {
  nostr::Filters filters;
  // `["EVENT",<id>,` escaped for the wire: made once per subscription, not once per event.
  std::string eventHead;
};

class ListenerRegistry {
 public:
  void setListener(const std::string& id, Subscriber& ws, nostr::Filters filters);
  void removeListenerId(Subscriber& ws, const std::string& id);
  // Removes every subscription of `ws` and retires it: later setListener calls for it do
  // nothing.
  void removeListener(Subscriber& ws);
  // `strings`: the rule of the event's JSON form (the relay's EventRules).
  void notifyListeners(const nostr::Event& event, nostr::EventStrings strings);
  // The distinct filters of all live subscriptions.
  std::vector<nostr::Filter> ListeningFilters();

 private:
  nostr::Mutex listenersMu_;
  std::unordered_map<Subscriber*, std::map<std::string, Listener>> listeners_
      GUARDED_BY(listenersMu_);
};

// The injector task: takes events from `queue` one at a time and fans each out to `registry`;
// ends when the queue is closed.
void runInjector(ListenerRegistry& registry, EventQueue& queue, nostr::EventStrings strings);

}  // namespace quobin
