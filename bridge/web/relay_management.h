#pragma once
// Relay management over HTTP (NIP-86): a POST to "/" with Content-Type
// application/nostr+json+rpc and the body {"method":"...","params":[...]}, answered with
// {"result":...} or {"error":"..."}; each call authorised with a NIP-98 event of an admin key
// (401 without one). Also DELETE /api/feeds/<key> under the same authorisation.
//
// Methods: supportedmethods; banpubkey, unbanpubkey, listbannedpubkeys (a banned feed's record
// is kept but hidden everywhere); banevent, allowevent, listbannedevents; blockip, unblockip,
// listblockedips; and this relay's own blockhost, unblockhost, listblockedhosts (no feed at the
// host or below it registers) and removefeed (the registry record is deleted). Handlers block
// on the store; safe from any thread.

#include "bridge/core/process_log.h"
#include "bridge/state/moderation_store.h"
#include "bridge/web/nip98_auth.h"
#include "bridge/web/used_authorisations.h"
#include "framework/http.h"
#include "framework/router.h"
#include "nostr/clock.h"

namespace bridge {

struct WebContext;

inline constexpr char kManagementContentType[] = "application/nostr+json+rpc";

struct Management {
  const WebContext& web;  // the registry, the names, PUBLIC_URL, the log's place
  ModerationStore& moderation;
  const AdminKeys& admins;
  const nostr::Clock& clock;  // its wall time checks created_at
  ProcessLog& log;            // each change made is logged with the admin who made it
  UsedAuthorisations& used;   // each authorisation event is good for one call
};

// The management route on "/" and DELETE on "/api/feeds/{key}" (other methods of that path go
// to the JSON API). Added before the page's and the API's routes, which they would otherwise
// shadow.
void addManagementRoutes(const Management& management, quobin::Router& router);

// The answer to one management call, authorisation included.
void handleManagement(const Management& management, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response);
void handleDeleteFeed(const Management& management, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response);

}  // namespace bridge
