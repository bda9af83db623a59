#pragma once
// The bridge's settings beyond HOST and PORT, read and checked once at start from an
// environment lookup (the process environment in production, a table in tests). Each part of
// the program gets what it needs from here; nothing reads the environment later.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app/relay_information.h"
#include "bridge/web/nip98_auth.h"
#include "bridge/web/page_mode.h"
#include "bridge/core/event_policy.h"
#include "bridge/core/live_updates.h"
#include "bridge/core/public_url.h"
#include "bridge/publish/publish_settings.h"
#include "feeds/fetch_addresses.h"
#include "framework/client_address.h"
#include "framework/listen_settings.h"
#include "nostr/error.h"

namespace bridge {

// The value of a variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup processEnvironment();

inline constexpr std::size_t kDefaultFeedCacheEntries = 512;
inline constexpr std::size_t kDefaultConnectionsPerAddress = 256;
inline constexpr std::size_t kDefaultRegistrationsPerMinute = 60;
inline constexpr std::size_t kDefaultRegistryPool = 8;

struct Settings {
  // SECRET: the key of every feed's key derivation; nullopt when it is not set (the relay's
  // Init refuses that). Never logged.
  std::optional<std::string> secret;
  // DB_PATH: the directory of the feed registry's LMDB environment.
  std::string dbPath = "db";
  // REGISTRY_URL: a postgresql:// URL that puts the registry and all other state in PostgreSQL;
  // empty (unset): LMDB in dbPath.
  std::string registryUrl;
  // REGISTRY_POOL: with REGISTRY_URL, the connections to PostgreSQL one instance holds at most,
  // listeners included (4 to 1000).
  std::size_t registryPool = kDefaultRegistryPool;
  // PUBLIC_URL: the relay's public http(s) address; unset, addresses follow the listen address.
  std::optional<PublicUrl> publicUrl;
  // FEED_CACHE_ENTRIES: parsed feeds (with their signed events) the feed cache holds at most.
  std::size_t feedCacheEntries = kDefaultFeedCacheEntries;
  // FETCH_ADDRESSES: where the feed and discovery clients may connect ("any" | "public"); public
  // unless set, so that a stranger's registration cannot reach the operator's own network.
  feeds::FetchAddresses fetchAddresses = feeds::FetchAddresses::kPublic;
  // MAX_CONNECTIONS: open WebSockets beyond which upgrades get 503; unset:
  // defaultMaxConnections of the descriptor limit.
  std::optional<std::size_t> maxConnections;
  // MAX_CONNECTIONS_PER_ADDRESS: open WebSockets of one client address beyond which its upgrades
  // get 429; 0: no bound.
  std::size_t maxConnectionsPerAddress = kDefaultConnectionsPerAddress;
  // REGISTRATIONS_PER_MINUTE: registrations one client address may ask for (a burst of that
  // many, then one every minute/value); 0: no budget.
  std::size_t registrationsPerMinute = kDefaultRegistrationsPerMinute;
  // TRUSTED_PROXIES: peers (addresses or CIDR ranges) whose X-Forwarded-For names the client;
  // unset: nobody's, every request counts by its peer's address.
  quobin::TrustedProxies trustedProxies;
  // UPDATES=live, with POLL_MIN, POLL_MAX, POLL_CONCURRENCY, LEASE_SECONDS and PUBLIC_URL
  // (WebSub callbacks): the feed scheduler. nullopt for UPDATES=once, the default: the single
  // update pass.
  std::optional<LiveUpdatePolicy> liveUpdates;
  // EVENT_MODE: classic (unset) or nip01.
  EventMode eventMode = EventMode::kClassic;
  // PAGE: classic (unset), the page as it has always been, or app.
  PageMode pageMode = PageMode::kClassic;
  // NOTE_LENGTH: characters of title and description a nip01 note keeps.
  std::size_t noteLength = feeds::nip01::kNoteLength;
  // ARTICLES: on (EVENT_MODE=nip01 only) serves each item with content also as a NIP-23
  // long-form article; off (unset) serves none.
  bool articles = false;
  // RELAY_NAME, RELAY_DESCRIPTION, RELAY_PUBKEY, RELAY_CONTACT, RELAY_ICON: the NIP-11
  // document's (relay_information.h).
  RelayInformation relayInformation;
  // ADMIN_PUBKEYS: the keys (hex or npub, comma-separated) whose NIP-98 authorisation may
  // manage the relay (NIP-86, DELETE /api/feeds/<key>); empty (unset): no management routes.
  AdminKeys adminKeys;
  // PUBLISH_RELAYS and its companions (publish_settings.h); no relays: no publishing.
  PublishSettings publish;
};

// Open WebSockets allowed when MAX_CONNECTIONS is not set: three quarters of the descriptors
// left after a reserve for the listener, HTTP visitors, downloads and the registry, so the page
// and NIP-11 keep a descriptor.
std::size_t defaultMaxConnections(std::size_t descriptorLimit);

// Reads and checks every setting; a bad value is an error naming the variable and what it
// accepts.
nostr::Result<Settings> readSettings(const EnvLookup& env);

// The settings in force as NAME=value pairs, for the start-up line. Those that decide who may
// reach the relay and what it fetches are always there, set or not: HOST and PORT (`listen`),
// DB_PATH, PUBLIC_URL, FETCH_ADDRESSES, MAX_CONNECTIONS (`maxConnections`, the bound in force),
// MAX_CONNECTIONS_PER_ADDRESS, REGISTRATIONS_PER_MINUTE and TRUSTED_PROXIES; the others only
// when they are not the default. SECRET is never one of them, and REGISTRY_URL has its password
// masked.
std::string describeSettings(const Settings& settings, const quobin::Settings& listen,
                             std::size_t maxConnections);

}  // namespace bridge
