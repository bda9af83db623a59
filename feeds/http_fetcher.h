#pragma once
// HTTP GET at the edge of the feed subsystem. Discovery and feed retrieval each own one
// fetcher with its own limits; tests substitute a fake or point a real one at a local server.
// Implementations are safe to call from many threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feeds/pending_call.h"
#include "nostr/error.h"

namespace feeds {

struct HttpResponse {
  long status = 0;          // final status after redirects
  std::string reason;       // reason phrase exactly as the server sent it ("Not Found")
  std::string contentType;  // value of Content-Type, empty when absent
  std::string body;         // decoded (gzip removed)
  // Every header line of the final response, in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The address the final response came from ("127.0.0.1", "::1"), empty when unknown: lets a
  // caller bound its requests per server as well as per name.
  std::string primaryAddress;

  // The first value of `name` (compared without regard to case), "" when absent.
  std::string_view Header(std::string_view name) const;
  // Every value of `name`, one per header line.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The status and its reason phrase ("404 Not Found"); a well-known status without one (as
  // HTTP/2 sends it) gets its usual phrase.
  std::string StatusLine() const;
};

// The result of a download started without waiting.
using FetchDone = std::function<void(nostr::Result<HttpResponse>)>;

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // Transport failures (bad URL, scheme, connection, TLS, time or size limit, too many
  // redirects) are errors carrying the client's own text; any status is a response.
  virtual nostr::Result<HttpResponse> Get(const std::string& url) = 0;
  // The same download without holding the caller's thread: `done` runs once with what Get
  // would have returned, on the fetcher's thread (keep it short), or at once on this one. The
  // default waits for Get here, for fakes and wrappers that have no engine of their own.
  virtual PendingHandle StartGet(const std::string& url, FetchDone done) {
    done(Get(url));
    return nullptr;
  }
};

}  // namespace feeds
