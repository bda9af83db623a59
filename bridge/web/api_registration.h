#pragma once
// One registration as POST /api/feeds runs it, for every route that registers a single feed in
// its own words (the API's JSON, the app page's HTML): the refusals that come before the
// request is read, then the registration and the status that says how it went. Safe from any
// thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/web/api_feeds.h"
#include "framework/deferred_response.h"
#include "framework/http.h"

namespace bridge {

struct WebContext;

struct RegistrationRefusal {
  int status;  // 403 (a blocked address) or 429 (over the budget, with Retry-After set)
  std::string message;
};

// Refuses a client the relay blocks or one over its registration budget (which this takes one
// registration from).
std::optional<RegistrationRefusal> refuseRegistration(const WebContext& web,
                                                      const quobin::HttpRequest& request,
                                                      quobin::HttpResponse& response);

// How a registration went: 201 with the feed, or the API's status with what failed.
struct RegistrationAnswer {
  int status;
  std::optional<FeedRecord> feed;
  std::string error;
};

// Registers `url` (a URL without a scheme read as /create reads it); `done` runs once, on the
// responder's pool or at once. The work stops when the client leaves.
void startRegistration(const WebContext& web, std::string_view url,
                       const quobin::HttpResponder& responder,
                       std::function<void(RegistrationAnswer)> done);

}  // namespace bridge
