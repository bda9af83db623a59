#include "bridge/live/hub_requests.h"

#include <algorithm>
#include <utility>

#include "bridge/live/feed_scheduler.h"

namespace bridge {
namespace {

// Hub names whose address is remembered; beyond this many the learned addresses start over.
constexpr std::size_t kMostKnownHubs = 4096;

}  // namespace

HubRequests::HubRequests(feeds::HttpPoster& client, const LiveUpdatePolicy& policy)
    : client_(client),
      perHost_(std::max<std::size_t>(1, policy.perHost)),
      perAddress_(std::max<std::size_t>(1, policy.perAddress)) {
  const std::size_t threads = std::max<std::size_t>(1, policy.hubConcurrency);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

HubRequests::~HubRequests() { Stop(); }

void HubRequests::Stop() {
  {
    nostr::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

std::size_t HubRequests::Waiting() const {
  nostr::MutexLock lock(mu_);
  return queue_.size();
}

HubRequests::Request HubRequests::requestOf(const std::string& feedKey, std::string hub,
                                            std::string form, Done done) {
  Request request{.feedKey = feedKey,
                  .hub = std::move(hub),
                  .form = std::move(form),
                  .done = std::move(done),
                  .host = {},
                  .address = {}};
  request.host = urlHost(request.hub);
  return request;
}

void HubRequests::Post(const std::string& feedKey, std::string hub, std::string form, Done done) {
  {
    nostr::MutexLock lock(mu_);
    if (stopping_) return;
    queueLocked(requestOf(feedKey, std::move(hub), std::move(form), std::move(done)));
  }
  changed_.notify_one();
}

void HubRequests::Send(const std::string& feedKey, std::string hub, std::string form, Done done) {
  Request request = requestOf(feedKey, std::move(hub), std::move(form), std::move(done));
  {
    nostr::MutexLock lock(mu_);
    if (stopping_) return;
    if (!hasRoomLocked(request)) {
      queueLocked(std::move(request));
      return;
    }
    // This one is newer than any still waiting for the feed.
    if (auto queued = queuedFor_.find(feedKey); queued != queuedFor_.end()) {
      queue_.erase(queued->second);
      queuedFor_.erase(queued);
    }
    takeSlotsLocked(request);
  }
  perform(request);
}

void HubRequests::Run(std::function<void()> job) {
  {
    nostr::MutexLock lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
}

void HubRequests::queueLocked(Request request) {
  if (auto queued = queuedFor_.find(request.feedKey); queued != queuedFor_.end()) {
    *queued->second = std::move(request);
    return;
  }
  const std::string feedKey = request.feedKey;
  queuedFor_.emplace(feedKey, queue_.insert(queue_.end(), std::move(request)));
}

bool HubRequests::hasRoomLocked(const Request& request) const {
  if (auto active = hostActive_.find(request.host);
      active != hostActive_.end() && active->second >= perHost_) {
    return false;
  }
  auto known = hostAddress_.find(request.host);
  if (known == hostAddress_.end()) return true;
  auto active = addressActive_.find(known->second);
  return active == addressActive_.end() || active->second < perAddress_;
}

void HubRequests::takeSlotsLocked(Request& request) {
  ++hostActive_[request.host];
  if (auto known = hostAddress_.find(request.host); known != hostAddress_.end()) {
    request.address = known->second;
    ++addressActive_[request.address];
  }
}

void HubRequests::perform(const Request& request) {
  const nostr::Result<feeds::HttpResponse> answer = client_.PostForm(request.hub, request.form);
  request.done(answer);
  {
    nostr::MutexLock lock(mu_);
    if (--hostActive_[request.host] == 0) hostActive_.erase(request.host);
    if (!request.address.empty() && --addressActive_[request.address] == 0) {
      addressActive_.erase(request.address);
    }
    if (answer && !answer->primaryAddress.empty()) {
      if (hostAddress_.size() >= kMostKnownHubs && !hostAddress_.contains(request.host)) {
        hostAddress_.clear();
      }
      hostAddress_.insert_or_assign(request.host, answer->primaryAddress);
    }
  }
  changed_.notify_all();
}

void HubRequests::run() {
  mu_.lock();
  while (true) {
    Queue::iterator next = queue_.end();
    changed_.wait(mu_, [&]() REQUIRES(mu_) {
      if (stopping_ || !jobs_.empty()) return true;
      next = std::ranges::find_if(
          queue_, [this](const Request& request) REQUIRES(mu_) { return hasRoomLocked(request); });
      return next != queue_.end();
    });
    if (stopping_) break;
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      mu_.unlock();
      job();
      mu_.lock();
      continue;
    }
    Request request = std::move(*next);
    queuedFor_.erase(request.feedKey);
    queue_.erase(next);
    takeSlotsLocked(request);
    mu_.unlock();
    perform(request);
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace bridge
