#include "bridge/postgres/update_cursor.h"

namespace bridge {

namespace {

// Events remembered against handing one on twice: far more than a retry or takeover repeats.
constexpr size_t kRecentIds = 4096;

}  // namespace

UpdateCursor::Taken UpdateCursor::Take(std::span<const SequencedUpdate> rows, const Sink& sink) {
  Taken taken;
  for (const SequencedUpdate& row : rows) {
    if (row.seq <= position_) continue;
    taken.missed += row.seq - position_ - 1;
    position_ = row.seq;
    auto event = nostr::decodeEvent(row.event);
    // Stored by an instance of ours, so never expected; skipped rather than stopping the rest.
    if (!event || !firstTime(event->id)) continue;
    if (!sink(std::move(*event))) {
      taken.closed = true;
      return taken;
    }
    ++taken.delivered;
  }
  return taken;
}

bool UpdateCursor::firstTime(const std::string& id) {
  if (!recentIds_.insert(id).second) return false;
  recentOrder_.push_back(id);
  if (recentOrder_.size() > kRecentIds) {
    recentIds_.erase(recentOrder_.front());
    recentOrder_.pop_front();
  }
  return true;
}

}  // namespace bridge
