#pragma once
// Every event of a registered feed, built and signed once per read of the feed.
//
// A feed read anew (a download: the feed source hands out a new Feed object) has all its events
// built, its profile first and then one note per item in feed order, and signed at once across
// the signer's helpers; the signatures of events that are no longer in it are dropped from the
// signature store. While the feed source keeps handing out the same Feed, its signed events are
// handed out again without building or signing. Callers that ask for the same read at the same
// time share one build and one signing. Entries live no longer than their Feed: one that the
// feed cache let go is swept, so the events held follow the feed cache's size.
//
// An event that the policy stamps with the time of each call (an undated one, in the default
// mode) is built with the others but held unsigned: each answer gives it its own time and
// signature (feed_answer.h).
// Safe from any thread; the lock is never held while events are built or signed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/core/event_policy.h"
#include "bridge/events/event_signer.h"
#include "bridge/events/nip05_addresses.h"
#include "bridge/state/feed_titles.h"
#include "bridge/state/first_seen_store.h"
#include "feeds/feed.h"
#include "feeds/single_flight.h"
#include "nostr/event.h"
#include "nostr/thread_annotations.h"

namespace bridge {

// NIP-65's relay list, a replaceable event.
inline constexpr int64_t kKindRelayList = 10002;

// The events of one read of a feed.
struct SignedFeed {
  // The profile, then one note per item, then the articles (FeedEvents::Articles); signed,
  // except those stamped at each call.
  std::vector<nostr::Event> events;
  // Per event, whether it takes the time of each call; empty when none does.
  std::vector<char> stampedEachCall;
  // The feed's relay list (kind 10002), signed, dated as its profile; absent unless the feeds
  // were given relays (SignedFeeds::UseRelayList).
  std::optional<nostr::Event> relayList;

  bool StampedEachCall(std::size_t index) const {
    return !stampedEachCall.empty() && stampedEachCall[index] != 0;
  }
};

class SignedFeeds {
 public:
  // `reuse` false builds and signs on every call and keeps nothing. Events are built as
  // `policy` says.
  SignedFeeds(EventSigner& signer, bool reuse, const EventPolicy& policy)
      : signer_(signer), reuse_(reuse), policy_(policy) {}
  // The first-seen times of undated events, when the policy keeps them. Call before the
  // feeds are used from other threads.
  void UseFirstSeen(FirstSeenStore* firstSeen) { firstSeen_ = firstSeen; }
  // Profiles then name the feeds' NIP-05 addresses; before concurrent use.
  void UseNip05(const Nip05Addresses* nip05) { nip05_ = nip05; }
  // Every feed's events then include a relay list naming `relays` (ws or wss URLs, in order).
  // Call before the feeds are used from other threads.
  void UseRelayList(std::vector<std::string> relays) { relayList_ = std::move(relays); }
  // Where each feed's title is kept as its downloads bring it; the same rule.
  void UseTitles(FeedTitles* titles) { titles_ = titles; }

  // The events of `feed`, the feed at `feedURL` of registry key `author`, signed with
  // `privateKeyHex`.
  std::shared_ptr<const SignedFeed> Events(const std::string& author, const std::string& feedURL,
                                           const std::shared_ptr<const feeds::Feed>& feed,
                                           const std::string& privateKeyHex);

 private:
  struct Signed {
    std::weak_ptr<const feeds::Feed> feed;
    std::string privateKeyHex;
    std::shared_ptr<const SignedFeed> events;
  };
  std::shared_ptr<const SignedFeed> held(const std::string& author, const feeds::Feed* feed,
                                         const std::string& privateKeyHex);
  std::shared_ptr<const SignedFeed> build(const std::string& author, const std::string& feedURL,
                                          const feeds::Feed& feed,
                                          const std::string& privateKeyHex);
  void sweepLocked() REQUIRES(mu_);

  EventSigner& signer_;
  const bool reuse_;
  const EventPolicy& policy_;
  FirstSeenStore* firstSeen_ = nullptr;  // written once, before concurrent use
  const Nip05Addresses* nip05_ = nullptr;  // likewise
  std::vector<std::string> relayList_;   // written once, before concurrent use
  FeedTitles* titles_ = nullptr;
  feeds::SingleFlight<std::shared_ptr<const SignedFeed>> building_;
  nostr::Mutex mu_;
  std::unordered_map<std::string, Signed> byAuthor_ GUARDED_BY(mu_);
  size_t sweepAt_ GUARDED_BY(mu_) = 64;
};

}  // namespace bridge
