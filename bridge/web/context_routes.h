#pragma once
// Routes whose handlers take the web context first: what the API and the app page register.

#include <cstddef>
#include <utility>

#include "bridge/web/web_context.h"
#include "framework/router.h"

namespace bridge {

template <typename Handler>
void route(quobin::Router& router, const char* path, const WebContext& web, Handler handler,
           quobin::RouteWork work = quobin::RouteWork::kMayBlock) {
  router.Handle(
      path,
      [&web, handler](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
        handler(web, request, response);
      },
      {}, work);
}

// The same for a handler that answers later.
template <typename Handler>
void routeLater(quobin::Router& router, const char* path, const WebContext& web, Handler handler,
                std::size_t perAddress) {
  router.HandleDeferred(
      path,
      [&web, handler](const quobin::HttpRequest& request, quobin::HttpResponder responder) {
        handler(web, request, std::move(responder));
      },
      {}, perAddress);
}

}  // namespace bridge
