#pragma once
// "/.well-known/nostr.json?name=<name>": the NIP-05 answer for one feed,
// {"names":{"<name>":"<pubkey>"},"relays":{"<pubkey>":["<PUBLIC_URL's ws address>"]}}, with
// Access-Control-Allow-Origin "*" as NIP-05 asks. When the relay keeps relay lists, "relays"
// names the same relays as the feed's relay list. Without a name, or for an unknown one, the
// answer is {"names":{}}: the registry is never listed here. Safe from any thread.

#include "framework/http.h"

namespace bridge {

struct WebContext;

void handleNostrJson(const WebContext& web, const quobin::HttpRequest& request,
                     quobin::HttpResponse& response);

}  // namespace bridge
