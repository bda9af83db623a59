#include "bridge/state/schedule_store.h"

#include "bridge/state/feed_registry.h"
#include "bridge/state/key_value_store.h"

namespace bridge {
namespace {

constexpr std::string_view kSpaceName = "feed_schedule";

class SpaceScheduleStore final : public ScheduleStore {
 public:
  explicit SpaceScheduleStore(KeyValueSpace& space) : space_(space) {}

  std::optional<ScheduleRecord> Load(std::string_view feedKey) override {
    auto value = space_.Get(feedKey);
    if (!value || !*value) return std::nullopt;
    return decodeScheduleRecord(**value);
  }

  nostr::Status SaveAll(
      const std::vector<std::pair<std::string, ScheduleRecord>>& records) override {
    std::vector<KeyValueSpace::Record> encoded;
    encoded.reserve(records.size());
    for (const auto& [key, record] : records) {
      encoded.emplace_back(key, encodeScheduleRecord(record));
    }
    return space_.PutMany(encoded);
  }

 private:
  KeyValueSpace& space_;
};

}  // namespace

nostr::Result<std::unique_ptr<ScheduleStore>> openScheduleStore(FeedRegistry& registry) {
  auto space = registry.store().Space(kSpaceName);
  if (!space) return std::unexpected(space.error());
  return std::make_unique<SpaceScheduleStore>(**space);
}

}  // namespace bridge
