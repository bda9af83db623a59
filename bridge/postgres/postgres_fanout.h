#pragma once
// Live updates across instances that share a PostgreSQL registry. The instance that owns a
// feed's lease publishes each new event as a row of `live_updates` under the next sequence
// number (taken from the one row of `live_update_end`, locked until the insert commits, so
// numbers become visible in order and none is skipped), and the same statement sends NOTIFY
// on "tavrin_live_updates". The notification only wakes the readers: every instance, the
// publisher included, reads the rows after the last one it read (update_cursor.h) and hands
// them to its own subscribers, so each subscriber gets each event once wherever it is
// connected, and nothing is lost to a notification missed while a connection was down, a
// reconnection or a restart of the database: a reader catches up from where it stood.
//
// An instance starts at the current end: a restart pushes nothing old. Rows are kept ten
// minutes (each instance prunes once a minute), so a reader cut off for longer misses the
// pruned ones, and says so. Publish is safe from any thread; the sink runs on the reader's
// thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/core/update_publisher.h"
#include "bridge/postgres/postgres_listener.h"
#include "bridge/postgres/postgres_pool.h"
#include "bridge/postgres/update_cursor.h"
#include "nostr/thread_annotations.h"

namespace bridge {

class PgUpdateFanOut final : public UpdatePublisher {
 public:
  // Hands an event to this instance's subscribers; false once the relay is closing.
  using Sink = UpdateCursor::Sink;

  // Listens on `conninfo` and reads the current end before it returns; `pool` outlives the
  // fan-out. `listening` is told when the listener is listening and when it is not.
  static nostr::Result<std::unique_ptr<PgUpdateFanOut>> Start(
      const std::string& conninfo, PgPool& pool, Sink sink,
      std::function<void(std::string_view message)> log,
      std::function<void(bool listening)> listening = [](bool) {});
  ~PgUpdateFanOut() override;

  bool Publish(nostr::Event event) override;

 private:
  PgUpdateFanOut(PgPool& pool, Sink sink, std::function<void(std::string_view)> log);
  void wake();
  void read(std::stop_token stop);
  // Hands on every row after the cursor: true when all were, false when the sink closed.
  nostr::Result<bool> catchUp();
  void prune();

  PgPool& pool_;
  const Sink sink_;
  const std::function<void(std::string_view)> log_;
  UpdateCursor cursor_;  // the reader thread's alone
  nostr::Mutex mu_;
  std::condition_variable_any woken_;  // over mu_
  bool behind_ GUARDED_BY(mu_) = true;
  // Stopped first: its callbacks wake the reader.
  std::unique_ptr<PgListener> listener_;
  std::jthread reader_;
};

// The stored form of an event: its JSON with NIP-01's escaping, which every byte of every text
// survives both ways.
std::string storedUpdate(const nostr::Event& event);

}  // namespace bridge
