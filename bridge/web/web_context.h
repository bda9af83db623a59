#pragma once
// What the web handlers (the page, /create, the JSON API, OPML, NIP-05, metrics and health)
// work with: references to the relay's parts, made once in its Init and read by handlers on
// any worker. Every referenced part is safe from any thread and outlives the routes.

#include <optional>
#include <string>
#include <vector>

#include "bridge/core/process_log.h"
#include "bridge/core/prometheus_metrics.h"
#include "bridge/core/public_url.h"
#include "bridge/core/readiness.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/feed_titles.h"
#include "bridge/state/moderation_store.h"
#include "bridge/state/nip05_names.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/web_page.h"
#include "feeds/feed_source.h"
#include "feeds/http_fetcher.h"

namespace bridge {

struct WebContext {
  FeedRegistry& registry;
  FeedNames& names;
  FeedRegistrar& registrar;
  // What each client address may still register.
  RegistrationBudget& registrationBudget;
  const WebPage& page;
  Metrics& metrics;
  // PUBLIC_URL: its ws(s) form is the relay hint of the JSON API and NIP-05 answers.
  const std::optional<PublicUrl>& publicUrl;
  feeds::FeedSource& feeds;
  // Asked again for the status of a failed registration.
  feeds::HttpFetcher& discovery;
  // With ADMIN_PUBKEYS: what the admins banned and blocked; nullptr: no moderation.
  const ModerationStore* moderation = nullptr;
  // Whether the registry's listeners are connected (/healthz/ready); nullptr: nothing to ask.
  const Readiness* readiness = nullptr;
  // The relays every feed's relay list names, which NIP-05 answers list too; nullptr: the
  // relay keeps no relay lists.
  const std::vector<std::string>* relayList = nullptr;
  // Each feed's title and site as its last download gave them, for the OPML export; nullptr:
  // none kept.
  FeedTitles* titles = nullptr;
};

}  // namespace bridge
