#pragma once
// What the feed scheduler keeps of one feed across restarts, and its stored form. Plain values
// and stateless functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/state/seen_items.h"
#include "feeds/conditional_fetcher.h"
#include "feeds/feed_hints.h"

namespace bridge {

struct ScheduleRecord {
  feeds::Validators validators;
  int64_t dueAt = 0;            // next poll, seconds since the Unix epoch
  int64_t intervalSeconds = 0;  // the adapted interval; 0 before the first poll
  int32_t failures = 0;         // failed polls in a row
  uint64_t profileDigest = 0;   // of the profile content last sent or seen; 0: none yet
  feeds::HubLinks links;        // the hub and topic the feed last named
  SeenItems seen;
};

// A versioned sequence of length-prefixed fields, so any bytes survive.
std::string encodeScheduleRecord(const ScheduleRecord& record);
// nullopt for anything that is not a record of this version.
std::optional<ScheduleRecord> decodeScheduleRecord(std::string_view bytes);

uint64_t profileDigest(std::string_view profileContent);

}  // namespace bridge
