#pragma once
// Where the feed scheduler keeps its per-feed records (validators, next-due time, interval,
// sent items, hub links) across restarts, keyed by the feed's public key. Safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/state/schedule_record.h"
#include "nostr/error.h"

namespace bridge {

class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  // nullopt when there is none, or it cannot be read (the feed then starts afresh).
  virtual std::optional<ScheduleRecord> Load(std::string_view feedKey) = 0;
  // Stores all records in one write.
  virtual nostr::Status SaveAll(
      const std::vector<std::pair<std::string, ScheduleRecord>>& records) = 0;
};

class FeedRegistry;

// The schedule store in the space "feed_schedule" beside the registry's records.
nostr::Result<std::unique_ptr<ScheduleStore>> openScheduleStore(FeedRegistry& registry);

}  // namespace bridge
