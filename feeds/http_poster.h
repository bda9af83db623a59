#pragma once
// HTTP POST of a form, for requests to WebSub hubs. Implementations are safe from many threads.

#include <string>

#include "feeds/http_fetcher.h"
#include "nostr/error.h"

namespace feeds {

class HttpPoster {
 public:
  virtual ~HttpPoster() = default;
  // Sends `body` as application/x-www-form-urlencoded. Errors as HttpFetcher::get; any status
  // is a response. Redirects are not followed (a hub answers where it was asked).
  virtual nostr::Result<HttpResponse> PostForm(const std::string& url, const std::string& body) = 0;
  // PostForm without holding the caller's thread, as HttpFetcher::StartGet.
  virtual PendingHandle StartPostForm(const std::string& url, const std::string& body,
                                      FetchDone done) {
    done(PostForm(url, body));
    return nullptr;
  }
};

}  // namespace feeds
