// The catch-up rules of the durable fan-out, apart from the database: which rows of
// live_updates an instance hands on, in which order, and what it says about the ones it
// could not read.

#include "bridge/postgres/update_cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace bridge {
namespace {

std::string idOf(int n) {
  std::string id = std::to_string(n);
  return std::string(64 - id.size(), '0') + id;
}

// The stored row of note `n` at sequence `seq`.
SequencedUpdate row(int64_t seq, int n) {
  nostr::Event event;
  event.id = idOf(n);
  event.pubkey = std::string(64, 'a');
  event.created_at = nostr::Timestamp::FromUnix(1'700'000'000 + n);
  event.kind = 1;
  event.content = "note " + std::to_string(n);
  event.sig = std::string(128, 'b');
  return {seq, nostr::encodeEvent(event, nostr::EventStrings::kNip01)};
}

struct Sink {
  std::vector<std::string> contents;
  bool open = true;
  UpdateCursor::Sink get() {
    return [this](nostr::Event event) {
      if (!open) return false;
      contents.push_back(event.content);
      return true;
    };
  }
};

TEST(UpdateCursor, HandsOnEachRowAfterThePositionOnceInOrder) {
  UpdateCursor cursor(10);
  Sink sink;
  // Rows up to the start are another's past: a fresh instance pushes nothing old.
  auto taken =
      cursor.Take(std::vector{row(9, 9), row(10, 10), row(11, 11), row(12, 12)}, sink.get());
  EXPECT_EQ(taken.delivered, 2u);
  EXPECT_EQ(taken.missed, 0);
  EXPECT_EQ(cursor.position(), 12);
  // A page read again after a failure, overlapping the last: only what is new goes on.
  taken = cursor.Take(std::vector{row(11, 11), row(12, 12), row(13, 13)}, sink.get());
  EXPECT_EQ(taken.delivered, 1u);
  EXPECT_EQ(sink.contents, (std::vector<std::string>{"note 11", "note 12", "note 13"}));
  EXPECT_EQ(cursor.position(), 13);
}

// An owner whose commit was not acknowledged (the database died under it) publishes the
// same event again under a new number, as does a new owner after a takeover: one delivery.
TEST(UpdateCursor, AnEventStoredTwiceIsHandedOnOnce) {
  UpdateCursor cursor(0);
  Sink sink;
  cursor.Take(std::vector{row(1, 1), row(2, 2)}, sink.get());
  const auto taken = cursor.Take(std::vector{row(3, 2), row(4, 1), row(5, 3)}, sink.get());
  EXPECT_EQ(taken.delivered, 1u);
  EXPECT_EQ(sink.contents, (std::vector<std::string>{"note 1", "note 2", "note 3"}));
  EXPECT_EQ(cursor.position(), 5);
}

// Rows missing before the next one read were pruned before this instance read them: counted,
// so the loss is logged, and the rest handed on.
TEST(UpdateCursor, RowsPrunedBeforeTheyWereReadAreCountedAndTheRestHandedOn) {
  UpdateCursor cursor(4);
  Sink sink;
  const auto taken = cursor.Take(std::vector{row(8, 8), row(9, 9), row(12, 12)}, sink.get());
  EXPECT_EQ(taken.missed, 3 + 2);
  EXPECT_EQ(taken.delivered, 3u);
  EXPECT_EQ(cursor.position(), 12);
}

TEST(UpdateCursor, ARowThatIsNoEventIsPassedOverAndTheNextOnesStillGo) {
  UpdateCursor cursor(0);
  Sink sink;
  const auto taken =
      cursor.Take(std::vector{row(1, 1), SequencedUpdate{2, "not json"}, row(3, 3)}, sink.get());
  EXPECT_EQ(taken.delivered, 2u);
  EXPECT_EQ(taken.missed, 0);
  EXPECT_EQ(cursor.position(), 3);
}

TEST(UpdateCursor, AClosedSinkEndsTheTake) {
  UpdateCursor cursor(0);
  Sink sink;
  sink.open = false;
  const auto taken = cursor.Take(std::vector{row(1, 1), row(2, 2)}, sink.get());
  EXPECT_TRUE(taken.closed);
  EXPECT_EQ(taken.delivered, 0u);
}

// The remembered ids are bounded: an id met again long after is handed on again, as a new
// event would be (the table keeps ten minutes, far fewer repeats than that apart).
TEST(UpdateCursor, RemembersARecentWindowOfIds) {
  UpdateCursor cursor(0);
  Sink sink;
  std::vector<SequencedUpdate> rows;
  for (int n = 1; n <= 5000; ++n) rows.push_back(row(n, n));
  rows.push_back(row(5001, 5000));  // recent: dropped
  rows.push_back(row(5002, 1));     // forgotten: handed on
  const auto taken = cursor.Take(rows, sink.get());
  EXPECT_EQ(taken.delivered, 5001u);
}

}  // namespace
}  // namespace bridge
