#pragma once
// The live-updates policy: how the feed scheduler keeps subscribed feeds fresh. Made once by
// the settings reader and handed to the relay; plain values, safe to copy and read anywhere.

#include <chrono>
#include <cstddef>
#include <string>

namespace bridge {

struct LiveUpdatePolicy {
  std::chrono::seconds pollMin{300};     // no feed is polled more often
  std::chrono::seconds pollMax{86'400};  // nor less often
  std::size_t concurrency = 32;          // downloads at once, over all hosts
  std::size_t perHost = 2;               // downloads at once from one host name
  // Downloads at once from one server address, as far as the last answers told it; so many
  // names of one server share its bound.
  std::size_t perAddress = 2;
  // Each poll ends by then, a body still coming or not: a stalled server holds a download slot
  // this long at most, and its feed then backs off as a failing one.
  std::chrono::seconds pollDeadline{30};
  // WebSub hub requests go out apart from the polls, at most this many at once (and perHost and
  // perAddress of them to one hub), each ending by hubDeadline: a hub answers at once and
  // verifies later, so a stalled one never holds a poll.
  std::size_t hubConcurrency = 4;
  std::chrono::seconds hubDeadline{10};
  // With a PostgreSQL registry: a feed whose polling instance died is polled by another within
  // this long (see postgres_leases.h).
  std::chrono::seconds leasePeriod{30};
  // The relay's own address as a WebSub hub reaches it ("https://relay.example.com", no
  // trailing slash); empty: no WebSub subscriptions.
  std::string publicUrl;
};

}  // namespace bridge
