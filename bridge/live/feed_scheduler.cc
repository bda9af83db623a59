#include "bridge/live/feed_scheduler.h"

#include <algorithm>
#include <unordered_set>

#include "bridge/core/entity.h"
#include "bridge/events/feed_events.h"
#include "bridge/live/poll_interval.h"
#include "feeds/event_conversion.h"
#include "nostr/text.h"
#include "nostr/thread_annotations.h"
#include "nostr/timestamp.h"

namespace bridge {

using std::chrono::seconds;

namespace {

constexpr std::chrono::milliseconds kTestClockStep(50);
constexpr std::chrono::seconds kLongestReconcile(30);
constexpr long kTooManyRequests = 429;
constexpr long kServiceUnavailable = 503;

bool namesFeedEvents(const nostr::Filter& filter, const EventPolicy& policy) {
  if (!filter.authors) return false;
  if (!filter.kinds) return true;
  return std::ranges::any_of(*filter.kinds, [&policy](int64_t kind) {
    return kind == nostr::kKindTextNote || kind == nostr::kKindSetMetadata ||
           (kind == nostr::kKindLongFormArticle && policy.article != nullptr);
  });
}

int64_t wallNow() { return nostr::Timestamp::Now().Unix(); }

// Subscriptions are looked at again this often, and so are the leases when they can change.
std::chrono::milliseconds reconcilePeriodOf(const LiveUpdatePolicy& policy,
                                            const FeedLeases& leases) {
  std::chrono::milliseconds period = std::min(policy.pollMin, kLongestReconcile);
  if (auto renew = leases.RenewEvery()) period = std::min(period, *renew);
  return period;
}

}  // namespace

std::string urlHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with('[')) {
    rest = rest.substr(0, rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host(rest);
  std::ranges::transform(host, host.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return host;
}

FeedScheduler::FeedScheduler(FeedSchedulerParts parts, feeds::FeedPoller& poller,
                             ScheduleStore& store, LiveUpdatePolicy policy,
                             const nostr::Clock& clock, FeedLeases& leases,
                             UpdatePublisher& publisher)
    : parts_(std::move(parts)),
      poller_(poller),
      store_(store),
      policy_(std::move(policy)),
      clock_(clock),
      leases_(leases),
      publisher_(publisher),
      reconcilePeriod_(reconcilePeriodOf(policy_, leases_)),
      failingShare_(std::max<std::size_t>(1, policy_.concurrency / 2)) {}

FeedScheduler::~FeedScheduler() { Stop(); }

void FeedScheduler::Start() {
  workers_.reserve(policy_.concurrency);
  for (std::size_t i = 0; i < policy_.concurrency; ++i)
    workers_.emplace_back([this] { runWorker(); });
  scheduler_ = std::thread([this] { runScheduler(); });
}

void FeedScheduler::Stop() {
  {
    nostr::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  work_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  // The next owners start from the records, so those go first; then the leases, before the
  // polls still running end, so that the others take the feeds at once.
  flushRecords();
  leases_.Leave();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  flushRecords();
}

void FeedScheduler::Wake() {
  {
    nostr::MutexLock lock(mu_);
    reconcileNow_ = true;
  }
  wake_.notify_all();
}

std::size_t FeedScheduler::ScheduledCount() const {
  nostr::MutexLock lock(mu_);
  return feeds_.size();
}

bool FeedScheduler::IsScheduled(const std::string& feedKey) const {
  nostr::MutexLock lock(mu_);
  return feeds_.contains(feedKey);
}

std::size_t FeedScheduler::CompletedPolls() const {
  nostr::MutexLock lock(mu_);
  return completedPolls_;
}

void FeedScheduler::runScheduler() {
  const bool systemClock = &clock_ == &nostr::SystemClock::Instance();
  mu_.lock();
  while (!stopping_) {
    TimePoint now = clock_.Now();
    if (reconcileNow_ || now >= nextReconcile_) {
      reconcileNow_ = false;
      mu_.unlock();
      reconcile();
      mu_.lock();
      now = clock_.Now();
      nextReconcile_ = now + reconcilePeriod_;
    }
    releaseDueLocked(now);
    if (follower_ != nullptr) {
      mu_.unlock();
      follower_->RunDueWork(now);
      mu_.lock();
    }
    if (!unsaved_.empty()) {
      mu_.unlock();
      flushRecords();
      mu_.lock();
    }
    TimePoint until = nextReconcile_;
    if (!due_.empty()) until = std::min(until, due_.top().at);
    if (stopping_ || reconcileNow_) continue;
    // Records written meanwhile wait at most a second for the next batch.
    const auto left = std::min<std::chrono::nanoseconds>(until - now, seconds(1));
    if (left <= std::chrono::nanoseconds::zero()) continue;
    wake_.wait_for(mu_,
                   systemClock ? left : std::min<std::chrono::nanoseconds>(left, kTestClockStep));
  }
  mu_.unlock();
}

void FeedScheduler::runWorker() {
  mu_.lock();
  while (true) {
    work_.wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    mu_.unlock();
    job();
    mu_.lock();
  }
  mu_.unlock();
}

void FeedScheduler::enqueueLocked(std::function<void()> job) {
  jobs_.push_back(std::move(job));
  work_.notify_one();
}

void FeedScheduler::reconcile() {
  std::unordered_set<std::string> named;
  for (const nostr::Filter& filter : parts_.listeningFilters()) {
    if (!namesFeedEvents(filter, parts_.events.policy())) continue;
    for (const std::string& author : *filter.authors) named.insert(author);
  }
  std::vector<std::string> unnamed;
  std::vector<std::string> unknown;
  std::unordered_set<std::string> wanted;
  {
    nostr::MutexLock lock(mu_);
    for (const auto& [feedKey, entry] : feeds_) {
      if (!named.contains(feedKey)) unnamed.push_back(feedKey);
    }
    for (const std::string& author : named) {
      if (feeds_.contains(author)) {
        wanted.insert(author);
      } else {
        unknown.push_back(author);
      }
    }
  }
  // Only registered feeds are leased, so authors that are no feeds leave no lease rows.
  for (const std::string& author : unknown) {
    if (parts_.registry.Get(author)) wanted.insert(author);
  }
  if (!unnamed.empty()) leases_.Release(unnamed);
  const std::unordered_set<std::string> owned = leases_.Refresh(wanted);
  std::vector<std::string> fresh;
  {
    nostr::MutexLock lock(mu_);
    for (auto it = feeds_.begin(); it != feeds_.end();) {
      if (owned.contains(it->first)) {
        ++it;
        continue;
      }
      it->second->wanted = false;
      it = feeds_.erase(it);
    }
    for (const std::string& author : owned) {
      if (!feeds_.contains(author)) fresh.push_back(author);
    }
  }
  // A feed owned again starts from the store: what this instance sent before must be there.
  if (!fresh.empty() && leases_.HandsOver()) flushRecords();
  std::vector<std::pair<std::string, ScheduleRecord>> fromCache;
  for (const std::string& author : fresh) {
    bool cached = false;
    std::shared_ptr<Entry> entry = makeEntry(author, cached);
    if (!entry) continue;
    if (cached && leases_.HandsOver()) {
      nostr::MutexLock feedLock(entry->mu);
      fromCache.emplace_back(author, entry->record);
    }
    nostr::MutexLock lock(mu_);
    if (stopping_ || feeds_.contains(author)) continue;
    feeds_.emplace(author, entry);
    due_.push(Due{entry->due, entry});
  }
  // What the cache held counts as sent from now on, here and at the next owner: dropped before
  // its first poll (a lease lapsed while the database was away) and made again, the feed would
  // otherwise start from a cached copy that a poll meanwhile filled with items never sent.
  if (!fromCache.empty()) saveRecords(fromCache);
}

std::shared_ptr<FeedScheduler::Entry> FeedScheduler::makeEntry(const std::string& feedKey,
                                                               bool& fromCache) {
  std::optional<std::string> value = parts_.registry.Get(feedKey);
  if (!value) return nullptr;
  auto entity = decodeEntity(*value);
  if (!entity) return nullptr;
  auto entry = std::make_shared<Entry>();
  // Not shared yet; held so that the record's marks hold here too.
  nostr::MutexLock feedLock(entry->mu);
  entry->feedKey = feedKey;
  entry->entity = std::move(*entity);
  entry->host = urlHost(entry->entity.URL);
  const TimePoint now = clock_.Now();
  if (std::optional<ScheduleRecord> stored = store_.Load(feedKey)) {
    entry->record = std::move(*stored);
    entry->failing = entry->record.failures > 0;
    // Never later than a poll of ours could have set it, whatever the record says.
    const int64_t wall = wallNow();
    const int64_t dueAt = std::clamp(entry->record.dueAt, wall, wall + policy_.pollMax.count());
    entry->due = now + seconds(dueAt - wall);
    return entry;
  }
  std::shared_ptr<const feeds::Feed> cached = poller_.Cached(entry->entity.URL);
  if (!cached) {
    entry->baseline = true;
    entry->due = now;
    return entry;
  }
  // The subscription was answered from this copy: what it holds counts as sent.
  fromCache = true;
  std::vector<uint64_t> identities;
  for (const feeds::FeedItem& item : cached->Items) identities.push_back(itemIdentity(item));
  entry->record.seen.Add(identities, cached->Items.size());
  entry->record.profileDigest = profileDigest(feeds::profileContent(*cached));
  const seconds first = firstPollInterval(std::nullopt, std::nullopt, policy_);
  entry->record.intervalSeconds = first.count();
  entry->due = now + first;
  return entry;
}

void FeedScheduler::releaseDueLocked(TimePoint now) {
  while (!due_.empty() && due_.top().at <= now) {
    std::shared_ptr<Entry> entry = due_.top().entry;
    const TimePoint at = due_.top().at;
    due_.pop();
    // A stale heap entry: the feed was dropped, rescheduled since, or is already underway.
    if (!entry->wanted || entry->busy || entry->due != at) continue;
    if (!leases_.Owns(entry->feedKey)) {
      // Its lease lapsed: the next reconcile drops the feed or, renewed, it is due again.
      entry->due = now + reconcilePeriod_;
      due_.push(Due{entry->due, entry});
      continue;
    }
    entry->busy = true;
    admitLocked(std::move(entry));
  }
}

void FeedScheduler::admitLocked(std::shared_ptr<Entry> entry) {
  entry->heldFailing = entry->failing;
  if (entry->heldFailing) {
    if (failingActive_ >= failingShare_) {
      failingWaiting_.push_back(std::move(entry));
      return;
    }
    ++failingActive_;
  }
  admitToHostLocked(std::move(entry));
}

void FeedScheduler::admitToHostLocked(std::shared_ptr<Entry> entry) {
  std::size_t& active = hostActive_[entry->host];
  if (active >= policy_.perHost) {
    hostWaiting_[entry->host].push_back(std::move(entry));
    return;
  }
  ++active;
  admitToAddressLocked(std::move(entry));
}

// Holding its name's slot; a feed that never answered yet has no address to wait for.
void FeedScheduler::admitToAddressLocked(std::shared_ptr<Entry> entry) {
  entry->heldAddress = entry->address;
  if (!entry->heldAddress.empty()) {
    std::size_t& active = addressActive_[entry->heldAddress];
    if (active >= policy_.perAddress) {
      addressWaiting_[entry->heldAddress].push_back(std::move(entry));
      return;
    }
    ++active;
  }
  startPollLocked(std::move(entry));
}

void FeedScheduler::startPollLocked(std::shared_ptr<Entry> entry) {
  enqueueLocked([this, entry = std::move(entry)] { pollFeed(entry); });
}

// Each slot passes straight to the next feed waiting for it: the address's first, so that the
// name's next feed may find it free, then the name's, then the failing feeds' share.
void FeedScheduler::releaseSlotsLocked(Entry& entry) {
  const std::string address = std::exchange(entry.heldAddress, {});
  if (!address.empty()) {
    if (auto waiting = addressWaiting_.find(address);
        waiting != addressWaiting_.end() && !waiting->second.empty()) {
      std::shared_ptr<Entry> next = std::move(waiting->second.front());
      waiting->second.pop_front();
      if (waiting->second.empty()) addressWaiting_.erase(waiting);
      startPollLocked(std::move(next));
    } else if (--addressActive_[address] == 0) {
      addressActive_.erase(address);
    }
  }
  if (auto waiting = hostWaiting_.find(entry.host);
      waiting != hostWaiting_.end() && !waiting->second.empty()) {
    std::shared_ptr<Entry> next = std::move(waiting->second.front());
    waiting->second.pop_front();
    if (waiting->second.empty()) hostWaiting_.erase(waiting);
    admitToAddressLocked(std::move(next));
  } else if (--hostActive_[entry.host] == 0) {
    hostActive_.erase(entry.host);
  }
  if (!std::exchange(entry.heldFailing, false)) return;
  if (!failingWaiting_.empty()) {
    std::shared_ptr<Entry> next = std::move(failingWaiting_.front());
    failingWaiting_.pop_front();
    admitToHostLocked(std::move(next));
  } else {
    --failingActive_;
  }
}

void FeedScheduler::pollFeed(const std::shared_ptr<Entry>& entry) {
  seconds delay{0};
  feeds::HubLinks links;
  bool changed = false;
  bool failed = false;
  std::string address;
  {
    nostr::MutexLock feedLock(entry->mu);
    ScheduleRecord& record = entry->record;
    feeds::PollResult result = poller_.Poll(entry->entity.URL, record.validators, wallNow());
    address = std::move(result.address);
    const seconds previous =
        record.intervalSeconds > 0 ? seconds(record.intervalSeconds) : policy_.pollMin;
    if (result.outcome == feeds::PollOutcome::kFailed) {
      failed = true;
      ++record.failures;
      const bool askedToWait =
          result.status == kTooManyRequests || result.status == kServiceUnavailable;
      delay = failureDelay(record.failures, askedToWait ? result.http.retryAfter : std::nullopt,
                           policy_);
      parts_.log.Print("failed to poll feed at url " + nostr::quoteText(entry->entity.URL) + ": " +
                       result.error);
    } else {
      record.failures = 0;
      record.validators = result.validators;
      bool newItems = false;
      bool undelivered = false;
      if (result.outcome == feeds::PollOutcome::kChanged) {
        changed = true;
        record.links = result.document.links;
        if (entry->baseline) {
          entry->baseline = false;
          std::vector<uint64_t> identities;
          for (const auto& item : result.feed->Items) identities.push_back(itemIdentity(item));
          record.seen.Add(identities, result.feed->Items.size());
          record.profileDigest = profileDigest(feeds::profileContent(*result.feed));
        } else if (std::optional<bool> sent = deliver(*entry, *result.feed)) {
          newItems = *sent;
        } else {
          // Not all went out: the next poll must download the feed whole again, not be told
          // it is unchanged.
          undelivered = true;
          record.validators = {};
        }
      }
      const seconds adapted =
          record.intervalSeconds == 0
              ? firstPollInterval(result.document.updateInterval, result.http.freshFor, policy_)
              : nextPollInterval(previous, newItems, result.http.freshFor, policy_);
      record.intervalSeconds = adapted.count();
      // While a hub pushes the feed, polls are only the safety net; unless instances share the
      // feeds, since a push may then reach one that does not hold the lease, which drops it.
      const bool pushed =
          follower_ != nullptr && !leases_.HandsOver() && follower_->ReceivesPushes(entry->feedKey);
      delay = undelivered ? policy_.pollMin : pushed ? policy_.pollMax : adapted;
      // Also after a 304: the hub a restarted relay knows from its record is subscribed again.
      links = record.links;
    }
    record.dueAt = wallNow() + delay.count();
  }
  if (follower_ != nullptr && !links.hub.empty()) {
    follower_->OnLinks(entry->feedKey, entry->entity.URL, links);
  }
  finishPoll(entry, delay, changed, failed, std::move(address));
}

void FeedScheduler::finishPoll(const std::shared_ptr<Entry>& entry, seconds delay, bool changed,
                               bool failed, std::string address) {
  ScheduleRecord copy;
  {
    nostr::MutexLock feedLock(entry->mu);
    copy = entry->record;
  }
  // A lease lost meanwhile: the record is the new owner's to write.
  const bool ours = leases_.Owns(entry->feedKey);
  if (ours && changed && leases_.HandsOver()) saveRecords({{entry->feedKey, copy}});
  nostr::MutexLock lock(mu_);
  entry->busy = false;
  entry->failing = failed;
  // A failure without an answer leaves the address known so far.
  if (!address.empty()) entry->address = std::move(address);
  if (ours) unsaved_.insert_or_assign(entry->feedKey, std::move(copy));
  releaseSlotsLocked(*entry);
  ++completedPolls_;
  if (!entry->wanted || stopping_) return;
  entry->due = clock_.Now() + delay;
  due_.push(Due{entry->due, entry});
  wake_.notify_all();
}

bool FeedScheduler::DeliverPushed(const std::string& feedKey, const feeds::Feed& feed) {
  std::shared_ptr<Entry> entry;
  {
    nostr::MutexLock lock(mu_);
    auto it = feeds_.find(feedKey);
    if (it == feeds_.end()) return false;
    entry = it->second;
  }
  ScheduleRecord copy;
  {
    nostr::MutexLock feedLock(entry->mu);
    // Before any download the push is the first copy seen: it is new by definition.
    entry->baseline = false;
    deliver(*entry, feed);
    copy = entry->record;
  }
  if (leases_.HandsOver()) saveRecords({{feedKey, copy}});
  nostr::MutexLock lock(mu_);
  unsaved_.insert_or_assign(feedKey, std::move(copy));
  return true;
}

std::optional<bool> FeedScheduler::deliver(Entry& entry, const feeds::Feed& feed) {
  // Lapsed since the poll began: the new owner sends these items.
  if (!leases_.Owns(entry.feedKey)) return std::nullopt;
  ScheduleRecord& record = entry.record;
  const std::string key = parts_.events.SigningKey(entry.entity);
  std::vector<uint64_t> identities;
  std::unordered_set<uint64_t> inThisCopy;
  std::vector<nostr::Event> notes;
  std::vector<nostr::Event> articles;
  const FeedEvents events = parts_.events.Events(entry.feedKey, entry.entity.URL, feed);
  for (std::size_t i = 0; i < feed.Items.size(); ++i) {
    const uint64_t identity = itemIdentity(feed.Items[i]);
    identities.push_back(identity);
    if (!inThisCopy.insert(identity).second || record.seen.Contains(identity)) continue;
    notes.push_back(events.Note(i));
    if (std::optional<nostr::Event> article = events.Article(i)) {
      articles.push_back(std::move(*article));
    }
  }
  // Oldest first, as a reader would have seen them appear; each article after the notes.
  const auto byTime = [](const nostr::Event& event) { return event.created_at; };
  std::ranges::stable_sort(notes, {}, byTime);
  std::ranges::stable_sort(articles, {}, byTime);
  std::ranges::move(articles, std::back_inserter(notes));
  for (nostr::Event& note : notes) {
    parts_.events.Sign(note, key);
    if (!publisher_.Publish(std::move(note))) return std::nullopt;
  }
  record.seen.Add(identities, feed.Items.size());
  const uint64_t digest = profileDigest(feeds::profileContent(feed));
  if (record.profileDigest != 0 && record.profileDigest != digest) {
    nostr::Event profile = events.Profile();
    // Newer than the copy clients hold, so that they replace it.
    profile.created_at = std::max(profile.created_at, nostr::Timestamp::Now());
    parts_.events.Sign(profile, key);
    if (!publisher_.Publish(std::move(profile))) return std::nullopt;
  }
  record.profileDigest = digest;
  return !notes.empty();
}

void FeedScheduler::flushRecords() {
  std::unordered_map<std::string, ScheduleRecord> batch;
  {
    nostr::MutexLock lock(mu_);
    batch.swap(unsaved_);
  }
  if (batch.empty()) return;
  saveRecords(std::vector<std::pair<std::string, ScheduleRecord>>(
      std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())));
}

void FeedScheduler::saveRecords(
    const std::vector<std::pair<std::string, ScheduleRecord>>& records) {
  if (auto saved = store_.SaveAll(records); !saved) {
    parts_.log.Print("failed to store feed schedule: " + saved.error().message());
  }
}

}  // namespace bridge
