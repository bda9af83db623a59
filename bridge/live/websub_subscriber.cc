#include "bridge/live/websub_subscriber.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/core/query_string.h"
#include "feeds/curl_fetcher.h"
#include "feeds/feed_hints.h"
#include "feeds/feed_poller.h"
#include "nostr/bounded_count.h"
#include "nostr/sha256.h"
#include "nostr/text.h"

namespace bridge {

using std::chrono::seconds;

namespace {

constexpr std::string_view kSignaturePrefix = "sha256=";
// A hub that has not verified a request by then is asked again.
constexpr seconds kUnansweredAfter(60);

void answer(quobin::HttpResponse& response, int status, std::string body = {}) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
}

// A hub may grant any lease; one beyond this is renewed as if it ended then.
constexpr seconds kLongestLease(365 * 86'400);

std::optional<seconds> leaseSeconds(std::string_view text) {
  const std::optional<int64_t> value = nostr::readBoundedCount(text, kLongestLease.count());
  if (!value || *value < 1) return std::nullopt;
  return seconds(*value);
}

// Denials can come as fast as anyone sends them; the count stops long before it could overflow.
void countFailure(int& failures) {
  constexpr int kMostFailures = 1'000'000;
  failures = std::min(failures + 1, kMostFailures);
}

bool signatureMatches(std::string_view header, std::string_view secret, std::string_view body) {
  if (!header.starts_with(kSignaturePrefix)) return false;
  std::string given(header.substr(kSignaturePrefix.size()));
  std::ranges::transform(given, given.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  const std::string expected = nostr::hexEncode(nostr::asBytes(nostr::hmacSha256(secret, {body})));
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

std::string webSubSecret(std::string_view feedSigningKey) {
  return nostr::hexEncode(nostr::asBytes(nostr::hmacSha256(feedSigningKey, {"websub secret"})));
}

WebSubSubscriber::WebSubSubscriber(const FeedKeys& keys, FeedRegistry& registry,
                                   feeds::FeedReading reading, ProcessLog& log,
                                   feeds::HttpPoster& hubClient, FeedScheduler& scheduler,
                                   LiveUpdatePolicy policy, const nostr::Clock& clock)
    : keys_(keys),
      registry_(registry),
      reading_(std::move(reading)),
      log_(log),
      scheduler_(scheduler),
      policy_(std::move(policy)),
      clock_(clock),
      requests_(hubClient, policy_) {}

void WebSubSubscriber::Stop() { requests_.Stop(); }

std::string WebSubSubscriber::CallbackUrl(const std::string& feedKey) const {
  return policy_.publicUrl + kWebSubPath + "?feed=" + nostr::percentEncode(feedKey);
}

bool WebSubSubscriber::mayRetry(const Subscription& subscription, TimePoint now) const {
  switch (subscription.state) {
    case State::kActive:
      return now >= subscription.leaseEnd;
    case State::kRequested:
      return now >= subscription.since + std::max(policy_.pollMin, kUnansweredAfter);
    case State::kRefused: {
      const int doublings = std::clamp(subscription.failures, 1, 21) - 1;
      const seconds wait = std::min(policy_.pollMin * (int64_t{1} << doublings), policy_.pollMax);
      return now >= subscription.since + wait;
    }
  }
  return true;
}

void WebSubSubscriber::OnLinks(const std::string& feedKey, const std::string& feedUrl,
                               const feeds::HubLinks& links) {
  if (links.hub.empty()) return;
  const std::string topic = links.topic.empty() ? feedUrl : links.topic;
  const TimePoint now = clock_.Now();
  {
    nostr::MutexLock lock(mu_);
    auto it = subscriptions_.find(feedKey);
    if (it != subscriptions_.end() && it->second.hub == links.hub && it->second.topic == topic &&
        !mayRetry(it->second, now)) {
      return;
    }
    std::optional<std::string> value = registry_.Get(feedKey);
    if (!value) return;
    auto entity = decodeEntity(*value);
    if (!entity) return;
    Subscription& subscription = subscriptions_[feedKey];
    const bool sameTopic = subscription.hub == links.hub && subscription.topic == topic;
    subscription.hub = links.hub;
    subscription.topic = topic;
    subscription.secret = webSubSecret(keys_.SigningKey(*entity));
    if (!sameTopic) subscription.failures = 0;
    // Recorded before asking: the hub may verify before its answer to us arrives.
    subscription.state = State::kRequested;
    subscription.since = now;
    subscription.renewing = false;
  }
  subscribe(feedKey, false);
}

void WebSubSubscriber::subscribe(const std::string& feedKey, bool mayWait) {
  std::string hub, form;
  {
    nostr::MutexLock lock(mu_);
    auto it = subscriptions_.find(feedKey);
    if (it == subscriptions_.end()) return;
    hub = it->second.hub;
    form = "hub.mode=subscribe&hub.callback=" + nostr::percentEncode(CallbackUrl(feedKey)) +
           "&hub.topic=" + nostr::percentEncode(it->second.topic) +
           "&hub.secret=" + nostr::percentEncode(it->second.secret);
  }
  auto done = [this, feedKey, hub](const nostr::Result<feeds::HttpResponse>& response) {
    onAnswer(feedKey, hub, response);
  };
  if (mayWait) {
    requests_.Send(feedKey, hub, std::move(form), std::move(done));
  } else {
    requests_.Post(feedKey, hub, std::move(form), std::move(done));
  }
}

void WebSubSubscriber::onAnswer(const std::string& feedKey, const std::string& hub,
                                const nostr::Result<feeds::HttpResponse>& response) {
  const bool accepted = response && response->status >= 200 && response->status <= 299;
  if (accepted) return;
  log_.Print("websub hub " + nostr::quoteText(hub) + " refused a subscription: " +
             (response ? std::to_string(response->status) : response.error().message()));
  nostr::MutexLock lock(mu_);
  auto it = subscriptions_.find(feedKey);
  if (it == subscriptions_.end()) return;
  Subscription& subscription = it->second;
  const TimePoint now = clock_.Now();
  if (subscription.renewing) {
    // The lease still runs: try again later, before it ends if we can.
    subscription.renewing = false;
    subscription.renewAt = now + policy_.pollMin;
    nextRenewal_ = std::min(nextRenewal_, subscription.renewAt);
    return;
  }
  countFailure(subscription.failures);
  subscription.state = State::kRefused;
  subscription.since = now;
}

bool WebSubSubscriber::ReceivesPushes(const std::string& feedKey) {
  nostr::MutexLock lock(mu_);
  auto it = subscriptions_.find(feedKey);
  return it != subscriptions_.end() && it->second.state == State::kActive &&
         clock_.Now() < it->second.leaseEnd;
}

std::vector<std::function<void()>> WebSubSubscriber::DueWork(TimePoint now) {
  std::vector<std::function<void()>> work;
  nostr::MutexLock lock(mu_);
  // Called on every turn of the scheduler: the common case costs one comparison.
  if (now < nextRenewal_) return work;
  nextRenewal_ = TimePoint::max();
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    Subscription& subscription = it->second;
    if (subscription.state != State::kActive || subscription.renewing) {
      ++it;
      continue;
    }
    if (now < subscription.renewAt) {
      nextRenewal_ = std::min(nextRenewal_, subscription.renewAt);
      ++it;
      continue;
    }
    // A feed that no open subscription names any more is not renewed: its lease runs out.
    if (!scheduler_.IsScheduled(it->first)) {
      it = subscriptions_.erase(it);
      continue;
    }
    subscription.renewing = true;
    work.push_back([this, key = it->first] { subscribe(key, true); });
    ++it;
  }
  return work;
}

void WebSubSubscriber::RunDueWork(TimePoint now) {
  for (std::function<void()>& job : DueWork(now)) requests_.Run(std::move(job));
}

void WebSubSubscriber::HandleCallback(const quobin::HttpRequest& request,
                                      quobin::HttpResponse& response) {
  const std::optional<std::string> feedKey = firstQueryValue(request.query, "feed");
  if (!feedKey) return answer(response, 404, "unknown subscription");
  if (request.method == "GET") return verify(*feedKey, request, response);
  if (request.method == "POST") return distribute(*feedKey, request, response);
  response.SetHeader("Allow", "GET, POST");
  answer(response, 405, "method not allowed");
}

void WebSubSubscriber::verify(const std::string& feedKey, const quobin::HttpRequest& request,
                              quobin::HttpResponse& response) {
  const std::string mode = firstQueryValue(request.query, "hub.mode").value_or("");
  const std::string topic = firstQueryValue(request.query, "hub.topic").value_or("");
  const std::string challenge = firstQueryValue(request.query, "hub.challenge").value_or("");
  const TimePoint now = clock_.Now();
  nostr::MutexLock lock(mu_);
  auto it = subscriptions_.find(feedKey);
  if (it == subscriptions_.end() || it->second.topic != topic) {
    return answer(response, 404, "unknown subscription");
  }
  Subscription& subscription = it->second;
  const bool asked = subscription.state == State::kRequested || subscription.renewing;
  if (mode == "denied") {
    subscription.state = State::kRefused;
    subscription.since = now;
    subscription.renewing = false;
    countFailure(subscription.failures);
    return answer(response, 200);
  }
  if (mode != "subscribe" || !asked || challenge.empty()) {
    return answer(response, 404, "unknown subscription");
  }
  const seconds lease =
      leaseSeconds(firstQueryValue(request.query, "hub.lease_seconds").value_or(""))
          .value_or(policy_.pollMax);
  subscription.state = State::kActive;
  subscription.since = now;
  subscription.leaseEnd = now + lease;
  // A lease of a few seconds is not renewed every few seconds: a hub is asked no more often
  // than a feed is polled, and meanwhile the polls keep the feed fresh.
  subscription.renewAt = now + std::max(lease * 9 / 10, policy_.pollMin);
  nextRenewal_ = std::min(nextRenewal_, subscription.renewAt);
  subscription.renewing = false;
  subscription.failures = 0;
  answer(response, 200, challenge);
}

void WebSubSubscriber::distribute(const std::string& feedKey, const quobin::HttpRequest& request,
                                  quobin::HttpResponse& response) {
  std::string secret;
  {
    nostr::MutexLock lock(mu_);
    auto it = subscriptions_.find(feedKey);
    if (it == subscriptions_.end() || it->second.state != State::kActive) {
      return answer(response, 404, "unknown subscription");
    }
    for (std::string_view link : request.HeaderValues("Link")) {
      const std::string named = feeds::readLinkHeader(link).topic;
      if (!named.empty() && named != it->second.topic) {
        return answer(response, 404, "unknown topic");
      }
    }
    secret = it->second.secret;
  }
  if (request.body.size() > feeds::feedClientOptions().maxBodyBytes) {
    return answer(response, 413, "too large");
  }
  if (!signatureMatches(request.Header("X-Hub-Signature"), secret, request.body)) {
    return answer(response, 403, "bad signature");
  }
  auto feed = feeds::FeedPoller::ReadPushed(request.body, reading_);
  if (!feed) return answer(response, 400, "bad feed: " + feed.error().message());
  scheduler_.DeliverPushed(feedKey, **feed);
  answer(response, 200);
}

}  // namespace bridge
