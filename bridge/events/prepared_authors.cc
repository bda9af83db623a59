#include "bridge/events/prepared_authors.h"

#include <atomic>
#include <unordered_map>
#include <utility>

namespace bridge {

struct PreparedAuthors::Requests {
  Requests(const FeedLookup& lookup, quobin::PreparingQuerier::Ready ready)
      : lookup(lookup), ready(std::move(ready)) {}

  // One request's result, on whichever thread it comes; the last of them (and of Start) runs
  // `ready`.
  void Arrived(std::size_t slot, nostr::Result<std::shared_ptr<const feeds::Feed>> result) {
    if (result) {
      feeds[slot].feed = std::move(*result);
    } else if (!cancelled.load(std::memory_order_acquire)) {
      lookup.LogFeedFailure(feeds[slot].entity.URL, result.error());
    }
    Arrive();
  }

  void Arrive() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (cancelled.load(std::memory_order_acquire)) return;
    auto run = std::move(ready);
    run();
  }

  const FeedLookup& lookup;
  quobin::PreparingQuerier::Ready ready;
  // Author to its slot in `feeds`, or kNotRegistered. Written by Start only.
  std::unordered_map<std::string_view, std::size_t> slots;
  // A slot's feed is written once by its request's callback, read after `ready`.
  std::vector<RegisteredFeed> feeds;
  std::atomic<std::size_t> pending{1};  // the requests, and Start itself
  std::atomic<bool> cancelled{false};
};

namespace {
constexpr std::size_t kNotRegistered = static_cast<std::size_t>(-1);
}  // namespace

bool PreparedAuthors::AnswersFrom(const nostr::Filter& filter) {
  return !filter.ids && filter.tagConditions.empty() && filter.authors;
}

std::unique_ptr<PreparedAuthors> PreparedAuthors::Start(const FeedLookup& lookup,
                                                        const nostr::Filters& filters,
                                                        quobin::PreparingQuerier::Ready ready) {
  std::unique_ptr<PreparedAuthors> prepared(new PreparedAuthors());
  auto requests = std::make_shared<Requests>(lookup, std::move(ready));
  prepared->requests_ = requests;
  // Every record first: the slots are fixed before any callback writes to one.
  for (const nostr::Filter& filter : filters) {
    if (!AnswersFrom(filter)) continue;
    for (const std::string& author : *filter.authors) {
      auto [slot, fresh] = requests->slots.try_emplace(author, kNotRegistered);
      if (!fresh) continue;
      std::optional<Entity> entity = lookup.Registered(author);
      if (!entity) continue;
      slot->second = requests->feeds.size();
      requests->feeds.push_back(RegisteredFeed{std::move(*entity), nullptr});
    }
  }
  requests->pending.fetch_add(requests->feeds.size(), std::memory_order_relaxed);
  for (std::size_t slot = 0; slot < requests->feeds.size(); ++slot) {
    feeds::PendingHandle handle = lookup.RequestFeed(
        requests->feeds[slot].entity.URL,
        [requests, slot](nostr::Result<std::shared_ptr<const feeds::Feed>> result) {
          requests->Arrived(slot, std::move(result));
        });
    if (handle) prepared->handles_.push_back(std::move(handle));
  }
  requests->Arrive();
  return prepared;
}

PreparedAuthors::~PreparedAuthors() {
  if (requests_) requests_->cancelled.store(true, std::memory_order_release);
  for (const feeds::PendingHandle& handle : handles_) handle->Cancel();
}

const RegisteredFeed* PreparedAuthors::Find(std::string_view author) const {
  auto slot = requests_->slots.find(author);
  if (slot == requests_->slots.end() || slot->second == kNotRegistered) return nullptr;
  const RegisteredFeed& registered = requests_->feeds[slot->second];
  return registered.feed ? &registered : nullptr;
}

}  // namespace bridge
