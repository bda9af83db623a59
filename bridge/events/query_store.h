#pragma once
// The bridge's Storage: it holds no events. Queries are answered from the registered feeds,
// built and signed on the spot; saving and deleting are refused.
// Safe from any thread; it works only through its thread-safe parts.

#include <string>
#include <vector>

#include "bridge/events/event_maker.h"
#include "bridge/events/feed_lookup.h"
#include "bridge/events/last_emitted.h"
#include "bridge/events/prepared_authors.h"
#include "bridge/events/signed_feeds.h"
#include "bridge/state/moderation_store.h"
#include "framework/relay_contracts.h"
#include "nostr/clock.h"

namespace bridge {

// What the store answers from; all outlive it.
struct QueryStoreParts {
  const FeedLookup& lookup;
  SignedFeeds& signedFeeds;
  const EventMaker& events;
  LastEmittedMap& lastEmitted;
  // The source of the time of day of events stamped at each call.
  const nostr::Clock& clock;
  // The notes banned by id are left out of every answer; nullptr: none are.
  const ModerationStore* moderation = nullptr;
};

class QueryStore final : public quobin::Storage,
                         public quobin::StreamingQuerier,
                         public quobin::PreparingQuerier {
 public:
  explicit QueryStore(QueryStoreParts parts) : parts_(parts) {}

  nostr::Status DeleteEvent(const std::string& id, const std::string& pubkey) override;
  nostr::Status Init() override;
  // For each author that is a registered feed, in the filter's order: the profile (kind 0),
  // then one note (kind 1) per item, then with articles (ARTICLES=on) each article (kind
  // 30023), within kinds, since and until. Nothing for a filter with ids, nor, without
  // articles, for one with tag conditions; with them, only the events that have the tags.
  // Records the newest returned note's time per feed. Never fails.
  nostr::Result<std::vector<nostr::Event>> QueryEvents(nostr::Filter& filter) override;
  // The same events handed to `sink` as they are found. Each distinct author is looked up and
  // built once per query; it stops when the sink wants no more (the limit, a gone or slow
  // client), and checks that the client is still there before each author.
  void StreamEvents(nostr::Filter& filter, quobin::EventSink& sink) override;
  // The feeds of every filter's authors, requested at once (PreparedAuthors): a REQ then waits
  // for its downloads without a thread, and StreamPrepared answers as StreamEvents would, in
  // the same order, from the feeds held.
  std::unique_ptr<quobin::PreparedQuery> Prepare(const nostr::Filters& filters,
                                                 Ready ready) override;
  void StreamPrepared(nostr::Filter& filter, quobin::PreparedQuery& prepared,
                      quobin::EventSink& sink) override;
  nostr::Status SaveEvent(const nostr::Event& event) override;

 private:
  // `prepared` null: each author is looked up, and its feed fetched, as the stream reaches it.
  void stream(nostr::Filter& filter, const PreparedAuthors* prepared, quobin::EventSink& sink);
  // Filters with tag conditions are answered when the events carry tags worth asking for
  // (the articles' "d", the notes' "a").
  bool answersTags() const { return parts_.events.policy().article != nullptr; }

  const QueryStoreParts parts_;
};

}  // namespace bridge
