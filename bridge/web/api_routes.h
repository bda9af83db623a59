#pragma once
// The routes beside the page and /create: the JSON API, NIP-05 names, OPML, metrics and the
// health check. Added once by FeedRelay::OnInitialized, before serving.

#include "framework/server.h"

namespace bridge {

struct WebContext;

void addApiRoutes(const WebContext& web, quobin::Router& router);

}  // namespace bridge
