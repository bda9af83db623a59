#pragma once
// The one update pass: for the open subscriptions' filters, the notes of feed items newer than
// each feed's last-emitted time go into the relay's update queue, one at a time.
// Runs on the update task's own thread; blocks on every put until the injector takes the note.

#include <vector>

#include "bridge/core/process_log.h"
#include "bridge/events/event_maker.h"
#include "bridge/events/feed_lookup.h"
#include "bridge/events/last_emitted.h"
#include "bridge/state/moderation_store.h"
#include "framework/event_queue.h"
#include "nostr/filter.h"

namespace bridge {

// What the pass works with; all outlive it.
struct UpdatePassParts {
  const FeedLookup& lookup;
  const EventMaker& events;
  LastEmittedMap& lastEmitted;
  quobin::EventQueue& updates;
  ProcessLog& log;
  // Events an operator banned are left out (null: none are).
  const ModerationStore* moderation = nullptr;
};

// Logs "checking for updates; N filters active", then puts every newer note. Returns early
// only when the update queue is closed.
void runUpdatePass(const UpdatePassParts& parts, const std::vector<nostr::Filter>& filters);

}  // namespace bridge
