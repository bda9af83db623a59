#pragma once
// Live updates across instances that share a PostgreSQL registry: the instance that owns a
// feed's lease publishes each new event with NOTIFY on the channel "tavrin_updates", and every
// instance, the publisher included, hands what it hears to its own subscribers, so each
// subscriber gets the event once wherever it is connected.
//
// The payload is the event's JSON. One that would reach NOTIFY's limit (8,000 bytes), or whose
// texts are not valid UTF-8 (which a text payload cannot carry), goes into the table
// `live_events` and the payload is "#" and its row id; rows older than ten minutes are deleted
// as new ones go in. An event heard twice (a feed taken over before its record was stored) is
// handed on once: the ids of recent events are remembered.
//
// Notifications sent while this instance's listening connection was down are lost to it (its
// subscribers miss those items; later ones arrive again). Publish is safe from any thread; the
// sink runs on the listener's thread.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bridge/core/update_publisher.h"
#include "bridge/postgres/postgres_listener.h"
#include "bridge/postgres/postgres_pool.h"
#include "nostr/thread_annotations.h"

namespace bridge {

class PgUpdateFanOut final : public UpdatePublisher {
 public:
  // Hands an event to this instance's subscribers; false once the relay is closing.
  using Sink = std::function<bool(nostr::Event event)>;

  // Listens on `conninfo` before it returns; `pool` outlives the fan-out. `listening` is told
  // when the listener is listening and when it is not.
  static nostr::Result<std::unique_ptr<PgUpdateFanOut>> Start(
      const std::string& conninfo, PgPool& pool, Sink sink,
      std::function<void(std::string_view message)> log,
      std::function<void(bool listening)> listening = [](bool) {});
  ~PgUpdateFanOut() override;

  bool Publish(nostr::Event event) override;

 private:
  PgUpdateFanOut(PgPool& pool, Sink sink, std::function<void(std::string_view)> log);
  void heard(std::string_view payload);
  // True the first time `id` is met among the recent ones.
  bool firstTime(const std::string& id);

  PgPool& pool_;
  const Sink sink_;
  const std::function<void(std::string_view)> log_;
  nostr::Mutex mu_;
  std::deque<std::string> recentOrder_ GUARDED_BY(mu_);
  std::unordered_set<std::string> recentIds_ GUARDED_BY(mu_);
  std::unique_ptr<PgListener> listener_;  // last: stopped before what its callbacks touch goes
};

// The NOTIFY payload of an event that is sent as it is: its JSON, when that is shorter than
// NOTIFY's limit and valid UTF-8; nullopt when the event goes through the table.
std::optional<std::string> inlineUpdatePayload(const nostr::Event& event);

}  // namespace bridge
