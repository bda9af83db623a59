#pragma once
// Conditional GET: a download that the server may answer with "304 Not Modified" when the
// document has not changed since the validators were given out, so that an unchanged feed
// costs one small answer and no parsing. Implementations are safe from many threads at once.

#include <string>

#include "feeds/http_fetcher.h"
#include "nostr/error.h"

namespace feeds {

// The validators a server gave with its last full answer; an empty one is not sent.
struct Validators {
  std::string etag;          // sent back as If-None-Match
  std::string lastModified;  // sent back as If-Modified-Since
  friend bool operator==(const Validators&, const Validators&) = default;
};

class ConditionalFetcher {
 public:
  virtual ~ConditionalFetcher() = default;
  // As HttpFetcher::get, with the validators as request headers. A validator holding a line
  // break is not sent (it could not have come from a header line).
  virtual nostr::Result<HttpResponse> GetIfChanged(const std::string& url,
                                                   const Validators& validators) = 0;
  // GetIfChanged without holding the caller's thread, as HttpFetcher::StartGet.
  virtual PendingHandle StartGetIfChanged(const std::string& url, const Validators& validators,
                                          FetchDone done) {
    done(GetIfChanged(url, validators));
    return nullptr;
  }
};

}  // namespace feeds
