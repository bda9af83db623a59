#pragma once
// The app page's answers (PAGE=app): one feed's page, which a registration answers with and
// /feed/<key> shows; a failure, saying what failed as the API says it; an OPML import's results,
// one per outline. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "bridge/web/api_feeds.h"
#include "bridge/web/api_opml.h"
#include "bridge/web/app_page.h"

namespace bridge {

// The feed's title, npub and NIP-05 name (each with a copy button), the nostr: links of its
// npub and of its nprofile (with the relay hint), the relay's address and how to follow it.
// `registered`: the page answers a registration.
std::string appFeedPage(const FeedRecord& feed, const AppAddresses& addresses, bool registered);

// `heading`, then what failed (`cause`) with the status beside it, and the registration form
// holding `given` to try again.
std::string appFailurePage(int status, std::string_view heading, std::string_view cause,
                           std::string_view given);

// How many outlines registered, then each outline: its feed's entry, or its address and what
// failed.
std::string appImportPage(const std::vector<ImportResult>& results, const AppAddresses& addresses);

}  // namespace bridge
