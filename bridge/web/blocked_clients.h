#pragma once
// Registrations from the client addresses the admins blocked are refused, 403, before any
// download or any of the address's budget is spent. Safe from any thread.

#include <string_view>

#include "framework/http.h"

namespace bridge {

struct WebContext;

inline constexpr std::string_view kBlockedClientMessage =
    "refused: your address is blocked on this relay";

// True when the request's client address (the forwarded one behind a trusted proxy) is blocked.
bool isBlockedClient(const WebContext& web, const quobin::HttpRequest& request);

}  // namespace bridge
