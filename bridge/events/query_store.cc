#include "bridge/events/query_store.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "bridge/events/feed_answer.h"
#include "framework/relay_messages.h"

namespace bridge {

namespace {

// Built feeds one query keeps for authors it meets again; beyond this, a repeated author is
// looked up anew (from the caches), so one query's memory does not grow with its author list.
constexpr std::size_t kRememberedFeeds = 64;

bool wantsKind(const nostr::Filter& filter, int64_t kind) {
  return !filter.kinds || std::ranges::find(*filter.kinds, kind) != filter.kinds->end();
}

bool withinTimes(const nostr::Filter& filter, const nostr::Timestamp& at) {
  if (filter.since && at < *filter.since) return false;
  if (filter.until && at > *filter.until) return false;
  return true;
}

// The events of one registered feed as this query hands them out: its profile first, then one
// note per item.
struct BuiltFeed {
  std::string url;
  FeedAnswer events;
};

// Each distinct author of one query built once: an author listed again gets the same events,
// and one that is no feed (or whose feed failed) is not looked up again. With `keepAll`, every
// built feed stays until the query ends (an answer sorted at the end points into them). Authors
// come from `prepared` when there is one, else from the lookup.
class QueryAuthors {
 public:
  QueryAuthors(const QueryStoreParts& parts, bool keepAll, const PreparedAuthors* prepared)
      : parts_(parts), keepAll_(keepAll), prepared_(prepared) {}

  BuiltFeed* Find(const std::string& author) {
    if (missing_.contains(author)) return nullptr;
    if (auto known = built_.find(author); known != built_.end()) return &known->second;
    std::optional<RegisteredFeed> looked;
    const RegisteredFeed* registered = nullptr;
    if (prepared_ != nullptr) {
      registered = prepared_->Find(author);
    } else if ((looked = parts_.lookup.Find(author))) {
      registered = &*looked;
    }
    if (registered == nullptr) {
      missing_.insert(author);
      return nullptr;
    }
    std::string key = parts_.events.SigningKey(registered->entity);
    auto events = parts_.signedFeeds.Events(author, registered->entity.URL, registered->feed, key);
    BuiltFeed feed{registered->entity.URL, FeedAnswer(std::move(events), parts_.events.signer(),
                                                      std::move(key), parts_.clock, keepAll_)};
    if (built_.size() >= kRememberedFeeds && !keepAll_) {
      scratch_.reset();
      return &scratch_.emplace(std::move(feed));
    }
    return &built_.emplace(author, std::move(feed)).first->second;
  }

 private:
  const QueryStoreParts& parts_;
  const bool keepAll_;
  const PreparedAuthors* const prepared_;
  std::unordered_map<std::string, BuiltFeed> built_;
  std::unordered_set<std::string> missing_;
  std::optional<BuiltFeed> scratch_;  // the last feed built beyond kRememberedFeeds
};

// Collects what a stream hands over, for QueryEvents.
class CollectingSink final : public quobin::EventSink {
 public:
  bool Send(const nostr::Event& event) override {
    events.push_back(event);
    return true;
  }
  bool Wanted() override { return true; }
  std::vector<nostr::Event> events;
};

// Whether event `i` has a value of each tag condition of the filter.
bool hasTags(const nostr::Filter& filter, const FeedAnswer& events, std::size_t i) {
  for (const auto& [name, values] : filter.tagConditions) {
    const bool found = std::ranges::any_of(events.Tags(i), [&](const nostr::Tag& tag) {
      return tag.size() >= 2 && tag[0] == name && std::ranges::find(values, tag[1]) != values.end();
    });
    if (!found) return false;
  }
  return true;
}

bool isBanned(const QueryStoreParts& parts, FeedAnswer& events, std::size_t i) {
  return parts.moderation != nullptr && parts.moderation->BansEvents() &&
         parts.moderation->IsBannedEvent(events.Signed(i).id);
}

// Hands each event of the answer, in feed order, to `emit` until it returns false; records each
// reached feed's newest note in the window, as when every event was built before the cut.
void emitEvents(const QueryStoreParts& parts, const nostr::Filter& filter, QueryAuthors& authors,
                quobin::EventSink& sink, const std::function<bool(const nostr::Event&)>& emit) {
  // Answered as the profile is: a filter without kinds asks for every kind.
  const bool wantsRelayList =
      wantsKind(filter, kKindRelayList) && filter.tagConditions.empty();
  const EventPolicy& policy = parts.events.policy();
  // A key named again adds nothing: its feed's events are sent once.
  std::unordered_set<std::string_view> named;
  // Only articles and notes carry tags.
  const bool wantsProfile =
      wantsKind(filter, nostr::kKindSetMetadata) && filter.tagConditions.empty();
  const bool wantsNotes = wantsKind(filter, nostr::kKindTextNote);
  const bool wantsArticles =
      policy.article != nullptr && wantsKind(filter, nostr::kKindLongFormArticle);
  for (const std::string& author : *filter.authors) {
    // A client that left gets no more downloads or signatures made for it.
    if (!sink.Wanted()) return;
    if (!named.insert(author).second) continue;
    BuiltFeed* built = authors.Find(author);
    if (built == nullptr) continue;
    FeedAnswer& events = built->events;
    bool more = true;
    if (wantsProfile) {
      if (withinTimes(filter, events.Time(0))) {
        more = emit(events.Signed(0));
      } else if (!policy.eachEventInWindow) {
        continue;  // a profile outside the window drops the whole feed from this filter
      }
    }
    if (const nostr::Event* relays = events.RelayList();
        more && wantsRelayList && relays != nullptr && withinTimes(filter, relays->created_at)) {
      more = emit(*relays);
    }
    if (!wantsNotes && !wantsArticles) {
      if (!more) return;
      continue;
    }
    int64_t newest = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
      const bool note = events.Kind(i) == nostr::kKindTextNote;
      if (!(note ? wantsNotes : wantsArticles)) continue;
      const nostr::Timestamp at = events.Time(i);
      if (!withinTimes(filter, at) || !hasTags(filter, events, i)) continue;
      if (note && at > nostr::Timestamp::FromUnix(newest)) newest = at.Unix();
      if (more && !isBanned(parts, events, i)) more = emit(events.Signed(i));
    }
    parts.lastEmitted.Set(built->url, newest);
    if (!more) return;
  }
}

}  // namespace

nostr::Status QueryStore::DeleteEvent(const std::string&, const std::string&) {
  return nostr::Fail(std::string(quobin::kBlockedPrefix) + "we can't delete any events");
}

nostr::Status QueryStore::Init() { return {}; }

nostr::Status QueryStore::SaveEvent(const nostr::Event&) {
  return nostr::Fail(std::string(quobin::kBlockedPrefix) + "we don't accept any events");
}

nostr::Result<std::vector<nostr::Event>> QueryStore::QueryEvents(nostr::Filter& filter) {
  CollectingSink sink;
  StreamEvents(filter, sink);
  return std::move(sink.events);
}

void QueryStore::StreamEvents(nostr::Filter& filter, quobin::EventSink& sink) {
  stream(filter, nullptr, sink);
}

std::unique_ptr<quobin::PreparedQuery> QueryStore::Prepare(const nostr::Filters& filters,
                                                           Ready ready) {
  return PreparedAuthors::Start(parts_.lookup, filters, std::move(ready), answersTags());
}

void QueryStore::StreamPrepared(nostr::Filter& filter, quobin::PreparedQuery& prepared,
                                quobin::EventSink& sink) {
  stream(filter, &static_cast<const PreparedAuthors&>(prepared), sink);
}

void QueryStore::stream(nostr::Filter& filter, const PreparedAuthors* prepared,
                        quobin::EventSink& sink) {
  if (!PreparedAuthors::AnswersFrom(filter, answersTags())) return;
  const EventPolicy& policy = parts_.events.policy();
  QueryAuthors authors(parts_, policy.newestFirst, prepared);
  if (!policy.newestFirst) {
    emitEvents(parts_, filter, authors, sink,
               [&sink](const nostr::Event& event) { return sink.Send(event); });
    return;
  }
  // Newest first needs the whole answer before its first event; it is kept as pointers into
  // the built feeds, not as copies.
  std::vector<const nostr::Event*> answer;
  emitEvents(parts_, filter, authors, sink, [&answer](const nostr::Event& event) {
    answer.push_back(&event);
    return true;
  });
  std::ranges::stable_sort(answer, std::ranges::greater{},
                           [](const nostr::Event* event) { return event->created_at; });
  for (const nostr::Event* event : answer) {
    if (!sink.Send(*event)) return;
  }
}

}  // namespace bridge
