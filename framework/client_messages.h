#pragma once
// The client protocol (NIP-01): one received WebSocket message in, its replies out.
//
// handleClientMessage is the body of a message task; it runs on a worker thread, many at once
// for one connection, and holds no framework lock while it calls into the relay or storage. A
// REQ to a PreparingQuerier may park (parked_requests.h); resumeClientMessage then ends it, on
// a worker thread again.

#include <string>
#include <string_view>
#include <utility>

#include "framework/listeners.h"
#include "framework/parked_requests.h"
#include "framework/relay_contracts.h"

namespace quobin {

// What a message task works with; captured when its connection was set up.
struct ClientContext {
  Subscriber& ws;
  Storage& storage;
  AdvancedDeleter* deleter;  // null when the storage does not implement it
  AdvancedQuerier* querier;  // null when the storage does not implement it
  Relay& relay;
  Logger& log;
  EventRules rules;
  ListenerRegistry& listeners;  // the server's
  // Null when the storage does not implement it, or when `querier` is set (which sees whole
  // answers).
  PreparingQuerier* preparer = nullptr;
  RequestParking* parking = nullptr;  // null: a REQ does not park (StreamEvents answers it)
};

// False when the message parked: its task is over, the message is not.
bool handleClientMessage(const ClientContext& context, std::string_view message);
// The rest of a parked REQ, once its storage is ready.
void resumeClientMessage(const ClientContext& context, ParkedRequest& request);

// Event intake: signature already checked by the caller. Returns (accepted, message).
// Stored events and ephemeral ones are fanned out to `listeners`.
std::pair<bool, std::string> AddEvent(ListenerRegistry& listeners, Relay& relay,
                                      const Event& event);

}  // namespace quobin
