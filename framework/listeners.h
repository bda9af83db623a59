#pragma once
// The process-wide subscription registry and the fan-out of new events.
//
// One registry maps each connection to its subscriptions (id -> filters). `listenersMu` guards
// it; every operation takes it. Lock order: the server's clientsMu, then listenersMu, then a
// connection's send queue lock. The fan-out only enqueues (Subscriber::WriteEventShared never
// blocks), so holding listenersMu while sending never waits on a peer.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/event_queue.h"
#include "framework/websocket.h"
#include "nostr/event.h"
#include "nostr/filter.h"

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
  bool retired_ = false;  // GUARDED_BY(listenersMu)
};

struct Listener {
  nostr::Filters filters;
  // `["EVENT",<id>,` escaped for the wire: made once per subscription, not once per event.
  std::string eventHead;
};

void setListener(const std::string& id, Subscriber& ws, nostr::Filters filters);
void removeListenerId(Subscriber& ws, const std::string& id);
// Removes every subscription of `ws` and retires it: later setListener calls for it do nothing.
void removeListener(Subscriber& ws);
// `strings`: the rule of the event's JSON form (the relay's EventRules).
void notifyListeners(const nostr::Event& event, nostr::EventStrings strings);

// The injector task: takes events from `queue` one at a time and fans each out; ends when the
// queue is closed.
void runInjector(EventQueue& queue, nostr::EventStrings strings);

}  // namespace quobin
