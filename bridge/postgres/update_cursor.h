#pragma once
// Where one instance stands in the sequence of live updates (the table live_updates): each row
// carries a sequence number, handed out in commit order, so an instance that read up to n has
// seen every row up to n and asks only for rows after it, after a lost notification, a
// reconnection or a database restart alike. Separate from the database so that the rules can
// be tested alone:
// - rows at or before the position are skipped (a page read again after a failure);
// - an event whose id was handed on recently is not handed on again (the owner published it
//   twice: its first commit was not acknowledged, or a takeover repeated it);
// - numbers become visible in order (each insert holds the counter's row lock until it
//   commits), so rows missing between the position and the next row read were pruned before
//   this instance read them: they are counted, so the loss is logged, never hidden.
// Not thread-safe: one reader owns it.

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>

#include "nostr/event.h"

namespace bridge {

struct SequencedUpdate {
  int64_t seq = 0;
  std::string event;  // the event's JSON as stored
};

class UpdateCursor {
 public:
  // Hands an event on; false once the receiver is closing.
  using Sink = std::function<bool(nostr::Event event)>;
  struct Taken {
    size_t delivered = 0;  // events handed on
    int64_t missed = 0;    // sequence numbers skipped over (pruned rows)
    bool closed = false;   // the sink refused: nothing more will be taken
  };

  // Starts after `end`: what was published before is not this instance's to hand on.
  explicit UpdateCursor(int64_t end) : position_(end) {}

  int64_t position() const { return position_; }
  // Hands on `rows` (in ascending sequence) after the position and moves it to the last one.
  Taken Take(std::span<const SequencedUpdate> rows, const Sink& sink);

 private:
  // True the first time `id` is met among the recent ones.
  bool firstTime(const std::string& id);

  int64_t position_;
  std::deque<std::string> recentOrder_;
  std::unordered_set<std::string> recentIds_;
};

}  // namespace bridge
