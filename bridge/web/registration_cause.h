#pragma once
// What a failed registration says failed, for an API client and the log: the fetch guard (with
// the setting that allows the address), a refused connection, the time limit, the size limit,
// an HTTP status, an answer that is not a feed. The registration page keeps its own texts.

#include <string>

#include "bridge/web/feed_registration.h"
#include "nostr/error.h"

namespace bridge {

// A download's error named by its cause ("timed out: Operation timed out after ..."); an
// error of no known kind as it is.
std::string downloadCause(const nostr::Error& error);

// Why discovery found no feed behind the given URL, from what its download gave.
std::string discoveryCause(const Discovery& found);

}  // namespace bridge
