#pragma once
// PUBLISH_RELAYS and the settings around it, as read once at start (program_settings.cc).
// Values; safe from any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge/publish/relay_url.h"

namespace bridge {

inline constexpr std::size_t kDefaultPublishBackfill = 20;
inline constexpr std::size_t kDefaultPublishQueueBytes = 16 << 20;

struct PublishSettings {
  // PUBLISH_RELAYS: where every feed's events are sent; empty: publishing is off.
  std::vector<RelayUrl> relays;
  // PUBLISH_BACKFILL: the newest notes a feed publishes at registration.
  std::size_t backfill = kDefaultPublishBackfill;
  // PUBLISH_AUTH_KEY: the private key (64 hex digits) that answers NIP-42 challenges; unset: one
  // derived from SECRET, so that it stays the same across restarts.
  std::optional<std::string> authKey;
  // PUBLISH_QUEUE_BYTES: the events each target holds while it is behind; beyond, feeds are
  // rebuilt from their feed when their turn comes.
  std::size_t queueBytes = kDefaultPublishQueueBytes;
  // PUBLISH_RETRY_MAX: the longest wait between attempts to reach a target, in seconds.
  std::chrono::milliseconds retryMax = std::chrono::minutes(5);
};

}  // namespace bridge

#include <functional>
#include <string_view>

#include "nostr/error.h"

namespace bridge {

// Reads PUBLISH_RELAYS, PUBLISH_BACKFILL, PUBLISH_AUTH_KEY, PUBLISH_QUEUE_BYTES and
// PUBLISH_RETRY_MAX through `env` (a variable's value, nullopt when unset). Relays are refused
// unless `nip01` (EVENT_MODE=nip01): classic events are not what other relays accept. A bad
// value is an error naming the variable.
nostr::Result<PublishSettings> readPublishSettings(
    const std::function<std::optional<std::string>(std::string_view)>& env, bool nip01);

// The settings that are not the default, as " NAME=value" pairs for the start-up line (the
// key never).
std::string describePublishSettings(const PublishSettings& settings);

}  // namespace bridge
