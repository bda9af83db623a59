#pragma once
// The HTTP status that tells an API client why a registration failed: 422 when the server
// answered and what it gave is not a feed, 502 when the feed's server failed (no connection,
// an error status), 504 when it did not answer in time; 503 while the registry's storage is out
// of reach; 400 for a URL longer than 8192 bytes. The downloads the registration made give the
// cause where they can; else it takes one more download, on a failure path only, after a
// failure that came quickly. Safe from any thread.

#include <functional>
#include <string_view>

#include "bridge/web/feed_registration.h"
#include "feeds/http_fetcher.h"

namespace bridge {

// Fetches the URL that failed once more with `client` when the failure does not say.
int registrationFailureStatus(const RegistrationFailure& failure, std::string_view given,
                              feeds::HttpFetcher& client);
// The same without holding the caller's thread: `done` runs once with the status, at once when
// no download is needed, else on the client's thread (HttpFetcher::StartGet).
feeds::PendingHandle startFailureStatus(const RegistrationFailure& failure, std::string_view given,
                                        feeds::HttpFetcher& client, std::function<void(int)> done);

// True for the time-limit failures of the HTTP client.
bool isTimeout(const nostr::Error& error);

}  // namespace bridge
