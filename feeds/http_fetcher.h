#pragma once
// HTTP GET at the edge of the feed subsystem. Discovery and feed retrieval each own one
// fetcher with its own limits; tests substitute a fake or point a real one at a local server.
// Implementations are safe to call from many threads at once.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/error.h"

namespace feeds {

struct HttpResponse {
  long status = 0;          // final status after redirects
  std::string reason;       // reason phrase exactly as the server sent it ("Not Found")
  std::string contentType;  // value of Content-Type, empty when absent
  std::string body;         // decoded (gzip removed)
  // Every header line of the final response, in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of `name` (compared without regard to case), "" when absent.
  std::string_view Header(std::string_view name) const;
  // Every value of `name`, one per header line.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // Transport failures (bad URL, scheme, connection, TLS, time or size limit, too many
  // redirects) are errors carrying the client's own text; any status is a response.
  virtual nostr::Result<HttpResponse> Get(const std::string& url) = 0;
};

}  // namespace feeds
