#include "bridge/web/blocked_clients.h"

#include "bridge/web/web_context.h"

namespace bridge {

bool isBlockedClient(const WebContext& web, const quobin::HttpRequest& request) {
  return web.moderation != nullptr && web.moderation->IsBlockedAddress(request.clientAddress);
}

}  // namespace bridge
