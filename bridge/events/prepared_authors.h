#pragma once
// What one REQ's authors resolve to, fetched before its answer streams: each distinct author of
// every filter that names authors is looked up in the registry once, and every registered feed
// is requested at once, so cold feeds download side by side and no thread waits for them. The
// results (a feed, or its error, logged once) stay held until the REQ ends, so a feed evicted
// from the cache meanwhile, or a failure that is never cached, is not fetched again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events/feed_lookup.h"
#include "framework/relay_contracts.h"

namespace bridge {

inline constexpr std::string_view kRegistryUnavailableRefusal = "error: registry unavailable";

class PreparedAuthors final : public quobin::PreparedQuery {
 public:
  // `filters` stay alive and unchanged while the result is asked (Find); `ready` runs as
  // PreparingQuerier::Prepare says. `tagged` as for AnswersFrom.
  static std::unique_ptr<PreparedAuthors> Start(const FeedLookup& lookup,
                                                const nostr::Filters& filters,
                                                quobin::PreparingQuerier::Ready ready,
                                                bool tagged = false);
  // Cancels the requests still pending; their callbacks no longer log nor call `ready`.
  ~PreparedAuthors() override;

  // Once `ready` ran: the registered feed of `author` with its parsed feed, or null when the
  // author is no registered feed or its feed failed.
  const RegisteredFeed* Find(std::string_view author) const;

  // "error: registry unavailable" when an author could not be looked up because the registry
  // is out of reach (a record in the lookup cache still answers): the REQ is then refused with
  // a CLOSED rather than answered as if those feeds were not registered.
  std::optional<std::string> Refusal() const override;

  // Whether filter answers come from the registry at all: authors, no ids, and no tag
  // conditions unless `tagged` (the events carry tags worth asking for).
  static bool AnswersFrom(const nostr::Filter& filter, bool tagged);

 private:
  struct Requests;  // shared with the callbacks of the requests

  PreparedAuthors() = default;

  std::shared_ptr<Requests> requests_;
  std::vector<feeds::PendingHandle> handles_;
  bool unreachable_ = false;  // written by Start only
};

}  // namespace bridge
