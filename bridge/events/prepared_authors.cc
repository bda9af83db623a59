#include "bridge/events/prepared_authors.h"

#include <algorithm>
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
    // The last arrival: nothing refers to this any more but the prepared object, if it lives.
    std::shared_ptr<Requests> last = std::move(self);
    if (cancelled.load(std::memory_order_acquire)) return;
    auto run = std::move(ready);
    run();
  }

  // The slot of `author` (kNotRegistered when it is no registered feed); null when the author
  // is not among those prepared.
  const std::size_t* SlotOf(std::string_view author) const;

  const FeedLookup& lookup;
  quobin::PreparingQuerier::Ready ready;
  // Each distinct author with its slot in `feeds`, or kNotRegistered, in the order first met;
  // `index` finds them once there are more than a few. Written by Start only.
  std::vector<std::pair<std::string_view, std::size_t>> authors;
  std::unordered_map<std::string_view, std::size_t> index;
  // A slot's feed is written once by its request's callback, read after `ready`.
  std::vector<RegisteredFeed> feeds;
  std::atomic<std::size_t> pending{1};  // the requests, and Start itself
  std::atomic<bool> cancelled{false};
  // Held while requests are pending, so that their callbacks, which point here, find it even
  // after the prepared object is gone.
  std::shared_ptr<Requests> self;
};

namespace {

constexpr std::size_t kNotRegistered = static_cast<std::size_t>(-1);
// Up to this many distinct authors are found by a look along the list, without a hash table.
constexpr std::size_t kScannedAuthors = 8;

}  // namespace

const std::size_t* PreparedAuthors::Requests::SlotOf(std::string_view author) const {
  if (!index.empty()) {
    auto found = index.find(author);
    return found == index.end() ? nullptr : &found->second;
  }
  for (const auto& [known, slot] : authors) {
    if (known == author) return &slot;
  }
  return nullptr;
}

bool PreparedAuthors::AnswersFrom(const nostr::Filter& filter, bool tagged) {
  return !filter.ids && (tagged || filter.tagConditions.empty()) && filter.authors;
}

std::unique_ptr<PreparedAuthors> PreparedAuthors::Start(const FeedLookup& lookup,
                                                        const nostr::Filters& filters,
                                                        quobin::PreparingQuerier::Ready ready,
                                                        bool tagged) {
  std::unique_ptr<PreparedAuthors> prepared(new PreparedAuthors());
  auto requests = std::make_shared<Requests>(lookup, std::move(ready));
  prepared->requests_ = requests;
  // Every record first: the slots are fixed before any callback writes to one.
  for (const nostr::Filter& filter : filters) {
    if (!AnswersFrom(filter, tagged)) continue;
    for (const std::string& author : *filter.authors) {
      if (requests->index.empty() && requests->authors.size() >= kScannedAuthors) {
        requests->index.insert(requests->authors.begin(), requests->authors.end());
      }
      if (requests->SlotOf(author) != nullptr) continue;  // met before
      std::size_t slot = kNotRegistered;
      auto entity = lookup.FindRecord(author);
      if (!entity) {
        if (entity.error().Is(ErrStorageUnavailable())) prepared->unreachable_ = true;
      } else if (*entity) {
        slot = requests->feeds.size();
        requests->feeds.push_back(RegisteredFeed{std::move(**entity), nullptr});
      }
      requests->authors.emplace_back(author, slot);
      if (!requests->index.empty()) requests->index.emplace(author, slot);
    }
  }
  requests->pending.fetch_add(requests->feeds.size(), std::memory_order_relaxed);
  if (!requests->feeds.empty()) requests->self = requests;
  // The callbacks point at the requests (which `self` keeps) and not at a shared pointer: a
  // small callback needs no allocation.
  Requests* const shared = requests.get();
  for (std::size_t slot = 0; slot < shared->feeds.size(); ++slot) {
    feeds::PendingHandle handle = lookup.RequestFeed(
        shared->feeds[slot].entity.URL,
        [shared, slot](nostr::Result<std::shared_ptr<const feeds::Feed>> result) {
          shared->Arrived(slot, std::move(result));
        });
    if (handle) prepared->handles_.push_back(std::move(handle));
  }
  shared->Arrive();
  return prepared;
}

PreparedAuthors::~PreparedAuthors() {
  if (requests_) requests_->cancelled.store(true, std::memory_order_release);
  for (const feeds::PendingHandle& handle : handles_) handle->Cancel();
}

std::optional<std::string> PreparedAuthors::Refusal() const {
  if (!unreachable_) return std::nullopt;
  return std::string(kRegistryUnavailableRefusal);
}

const RegisteredFeed* PreparedAuthors::Find(std::string_view author) const {
  const std::size_t* slot = requests_->SlotOf(author);
  if (slot == nullptr || *slot == kNotRegistered) return nullptr;
  const RegisteredFeed& registered = requests_->feeds[*slot];
  return registered.feed ? &registered : nullptr;
}

}  // namespace bridge
