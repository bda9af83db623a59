#include "bridge/publish/publish_target.h"

#include <algorithm>

#include "nostr/json_reader.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr int64_t kKindClientAuth = 22242;
// Messages read in one turn at most, so that a chatty relay cannot keep the loop from sending.
constexpr int kMessagesPerStep = 256;

std::string eventMessage(std::string_view type, const nostr::Event& event,
                         nostr::EventStrings strings) {
  std::string message = "[\"";
  message += type;
  message += "\",";
  nostr::appendEncodedEvent(message, event, strings);
  message += ']';
  return message;
}

milliseconds until(TimePoint from, TimePoint to) {
  return to <= from ? milliseconds(0) : std::chrono::ceil<milliseconds>(to - from);
}

}  // namespace

PublishTarget::PublishTarget(PublishTargetParts parts)
    : parts_(std::move(parts)),
      queue_(parts_.limits.maxEventBytes),
      backoff_(parts_.limits.retryMin) {}

PublishTarget::~PublishTarget() { Stop(); }

void PublishTarget::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    stop_ = stop;
    while (!stop.stop_requested()) {
      // Short sleeps, so that a stop (and a fake clock in tests) is seen soon.
      const milliseconds wait = std::min(Step(), parts_.limits.idleWait);
      if (wait.count() > 0) std::this_thread::sleep_for(wait);
    }
  });
}

void PublishTarget::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::chrono::milliseconds PublishTarget::Step() {
  TimePoint now = parts_.clock.Now();
  if (!connection_ && !connect(now)) return until(now, retryAt_);
  if (!sendMore(now)) return milliseconds(0);
  // Wait for answers only while some are due or the queue is empty; else come back to send.
  const bool waitForRelay = inFlight_.size() >= parts_.limits.window || authId_ ||
                            (built_.empty() && queue_.size() == 0) || now < sendAfter_;
  milliseconds wait = waitForRelay ? parts_.limits.idleWait : milliseconds(0);
  if (now < sendAfter_) wait = std::min(wait, until(now, sendAfter_));
  for (int i = 0; i < kMessagesPerStep && connection_; ++i) {
    auto message = connection_->Receive(i == 0 ? wait : milliseconds(0));
    now = parts_.clock.Now();
    if (!message) {
      disconnect(now, message.error().message());
      break;
    }
    if (!*message) break;
    handle(**message, now);
  }
  if (!connection_) return milliseconds(0);
  // An answer that does not come is a connection that no longer works.
  const auto late = std::ranges::any_of(inFlight_, [&](const auto& entry) {
    return now - entry.second.sentAt > parts_.limits.answerTimeout;
  });
  if (late || (authId_ && now - authSentAt_ > parts_.limits.answerTimeout)) {
    disconnect(now,
               "no answer within " + std::to_string(parts_.limits.answerTimeout.count()) + " ms");
  }
  return milliseconds(0);
}

bool PublishTarget::connect(TimePoint now) {
  if (now < retryAt_) return false;
  auto opened = parts_.dialer.Open(parts_.url, stop_);
  if (!opened) {
    if (!failing_) parts_.log.Print("publish: cannot reach " + opened.error().message());
    failing_ = true;
    retryAt_ = parts_.clock.Now() + backoff_;
    backoff_ = std::min(backoff_ * 2, parts_.limits.retryMax);
    return false;
  }
  if (failing_) parts_.log.Print("publish: connected to " + parts_.url.text);
  failing_ = false;
  connection_ = std::move(*opened);
  connected_.store(true, std::memory_order_relaxed);
  return true;
}

void PublishTarget::disconnect(TimePoint now, std::string_view why) {
  parts_.log.Print("publish: lost " + parts_.url.text + ": " + std::string(why));
  connection_.reset();
  connected_.store(false, std::memory_order_relaxed);
  authId_.reset();
  // Back in line in the order they were taken: the unsent first, then the unanswered before.
  for (auto it = built_.rbegin(); it != built_.rend(); ++it) queue_.PushBackFront(std::move(*it));
  built_.clear();
  std::vector<InFlight> unanswered;
  for (auto& [id, flight] : inFlight_) unanswered.push_back(std::move(flight));
  inFlight_.clear();
  std::ranges::sort(unanswered, std::ranges::greater{}, &InFlight::sentAt);
  for (InFlight& flight : unanswered) queue_.PushBackFront(std::move(flight.event));
  countInHand();
  retryAt_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, parts_.limits.retryMax);
}

std::optional<nostr::Event> PublishTarget::nextEvent() {
  while (built_.empty()) {
    std::optional<PublishWork> work = queue_.Pop();
    if (!work) return std::nullopt;
    if (auto* one = std::get_if<EventWork>(&*work)) return std::move(one->event);
    const std::string& feedKey = std::get<FeedWork>(*work).feedKey;
    std::vector<nostr::Event> events = parts_.source.FeedEvents(feedKey);
    if (!events.empty()) {
      std::unordered_set<std::string>& unanswered = whole_[feedKey];
      unanswered.clear();
      for (const nostr::Event& event : events) unanswered.insert(event.id);
    }
    built_.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  nostr::Event event = std::move(built_.front());
  built_.pop_front();
  return event;
}

bool PublishTarget::sendMore(TimePoint now) {
  while (!authId_ && inFlight_.size() < parts_.limits.window && now >= sendAfter_) {
    std::optional<nostr::Event> event = nextEvent();
    if (!event) break;
    if (inFlight_.contains(event->id)) continue;  // the same event is on its way already
    if (auto sent = connection_->Send(eventMessage("EVENT", *event, parts_.strings)); !sent) {
      queue_.PushBackFront(std::move(*event));
      disconnect(now, sent.error().message());
      return false;
    }
    sent_.fetch_add(1, std::memory_order_relaxed);
    const std::string id = event->id;
    inFlight_.emplace(id, InFlight{std::move(*event), now});
    if (sendGap_.count() > 0) sendAfter_ = now + sendGap_;
  }
  countInHand();
  return true;
}

void PublishTarget::handle(std::string_view message, TimePoint now) {
  const auto elements = nostr::parseArrayElements(message);
  if (!elements || elements->empty()) return;
  const std::optional<std::string> type = nostr::parseJsonString((*elements)[0]);
  if (!type) return;
  if (*type == "OK" && elements->size() >= 3) {
    const std::optional<std::string> id = nostr::parseJsonString((*elements)[1]);
    const std::string_view accepted = (*elements)[2];
    std::optional<std::string> reason;
    if (elements->size() >= 4) reason = nostr::parseJsonString((*elements)[3]);
    if (id && (accepted == "true" || accepted == "false")) {
      handleOk(*id, accepted == "true", reason.value_or(""), now);
    }
  } else if (*type == "AUTH" && elements->size() >= 2) {
    if (auto challenge = nostr::parseJsonString((*elements)[1])) answerAuth(*challenge, now);
  }
}

void PublishTarget::handleOk(std::string_view id, bool accepted, std::string_view reason,
                             TimePoint now) {
  if (authId_ && *authId_ == id) {
    authId_.reset();
    if (!accepted)
      parts_.log.Print("publish: " + parts_.url.text + " refused our AUTH: " + std::string(reason));
    return;
  }
  auto found = inFlight_.find(std::string(id));
  if (found == inFlight_.end()) return;
  nostr::Event event = std::move(found->second.event);
  inFlight_.erase(found);
  countInHand();
  if (accepted || reason.starts_with("duplicate:")) {
    accepted_.fetch_add(1, std::memory_order_relaxed);
    settled(event);
    backoff_ = parts_.limits.retryMin;
    sendGap_ = sendGap_ / 2 < parts_.limits.retryMin / 8 ? milliseconds(0) : sendGap_ / 2;
    return;
  }
  if (reason.starts_with("rate-limited:")) {
    sendGap_ = std::clamp(sendGap_ * 2, parts_.limits.retryMin, parts_.limits.retryMax);
    sendAfter_ = now + sendGap_;
    queue_.PushBackFront(std::move(event));
    return;
  }
  if (reason.starts_with("auth-required:")) {
    // Sent before the challenge was answered; a relay that never challenges is asked again
    // after a back-off.
    if (!authId_) sendAfter_ = now + backoff_;
    queue_.PushBackFront(std::move(event));
    return;
  }
  rejected_.fetch_add(1, std::memory_order_relaxed);
  settled(event);
  if (refusedFeeds_.insert(event.pubkey).second) {
    parts_.log.Print("publish: " + parts_.url.text + " refused an event of " + event.pubkey + ": " +
                     std::string(reason) + " (not retried; logged once per feed)");
  }
}

void PublishTarget::answerAuth(std::string_view challenge, TimePoint now) {
  nostr::Event auth;
  auth.created_at = parts_.clock.Wall();
  auth.kind = kKindClientAuth;
  auth.tags = {{"relay", parts_.url.text}, {"challenge", std::string(challenge)}};
  auto pubkey = nostr::publicKeyOf(parts_.authKey);
  if (!pubkey) return;
  auth.pubkey = *pubkey;
  if (!nostr::signEvent(auth, parts_.authKey, parts_.strings)) return;
  if (auto sent = connection_->Send(eventMessage("AUTH", auth, parts_.strings)); !sent) {
    disconnect(now, sent.error().message());
    return;
  }
  authId_ = auth.id;
  authSentAt_ = now;
}

void PublishTarget::settled(const nostr::Event& event) {
  auto feed = whole_.find(event.pubkey);
  if (feed == whole_.end() || feed->second.erase(event.id) == 0 || !feed->second.empty()) return;
  whole_.erase(feed);
  if (parts_.published) parts_.published(event.pubkey);
}

void PublishTarget::countInHand() {
  inHand_.store(built_.size() + inFlight_.size(), std::memory_order_relaxed);
}

}  // namespace bridge
