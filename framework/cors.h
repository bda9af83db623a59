#pragma once
// The CORS layer in front of the router: any origin, methods GET, POST, HEAD and OPTIONS,
// headers Origin, Accept, Content-Type and X-Requested-With; no credentials, no max-age.
// Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "framework/http.h"

namespace quobin {

// A preflight request, answered by applyCors alone.
bool isPreflight(const HttpRequest& request);

// Adds the CORS headers to `response`. Returns true when the request was a preflight, which is
// then fully answered (status 200, empty body) and must not reach the router.
bool applyCors(const HttpRequest& request, HttpResponse& response);

// The names of an Access-Control-Request-Headers value, split at commas and spaces, each kept to
// letters, digits, '-' and '_' with the first letter and each letter after '-' or '_' upper-cased.
std::vector<std::string> parseRequestedHeaders(std::string_view list);

}  // namespace quobin
