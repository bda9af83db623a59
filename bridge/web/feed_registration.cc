#include "bridge/web/feed_registration.h"

#include <atomic>
#include <boost/url.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/web/registration_cause.h"
#include "feeds/discovery.h"
#include "nostr/event.h"

namespace bridge {

// A discovery in progress and the registrations waiting for it.
struct DiscoveryLook {
  nostr::Mutex mutex;
  std::vector<std::function<void(const Discovery&)>> waiters GUARDED_BY(mutex);
  std::size_t wanting GUARDED_BY(mutex) = 0;  // waiters that have not cancelled
  feeds::PendingHandle download GUARDED_BY(mutex);
};

// The steps of one registration, one after another, and what cancels the one running.
class RegistrationCall final : public feeds::PendingCall {
 public:
  void Cancel() override {
    feeds::PendingHandle running;
    {
      nostr::MutexLock lock(mutex_);
      cancelled_ = true;
      running = std::move(running_);
    }
    if (running) running->Cancel();
  }
  // The number of the step about to start.
  std::size_t Next() {
    nostr::MutexLock lock(mutex_);
    running_ = nullptr;
    return ++step_;
  }
  // Step `step` is under way as `handle`: kept to be cancelled unless a later step began
  // meanwhile; cancelled at once when the registration already was.
  void Running(std::size_t step, feeds::PendingHandle handle) {
    if (!handle) return;
    {
      nostr::MutexLock lock(mutex_);
      if (step != step_) return;
      if (!cancelled_) {
        running_ = std::move(handle);
        return;
      }
    }
    handle->Cancel();
  }

 private:
  nostr::Mutex mutex_;
  std::size_t step_ GUARDED_BY(mutex_) = 0;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  feeds::PendingHandle running_ GUARDED_BY(mutex_);
};

namespace {

// Longer URLs are refused: they would only grow the registry, the page and the logs.
constexpr std::size_t kMaxURLBytes = 8192;

bool tooLong(std::string_view url) { return url.size() > kMaxURLBytes; }

using Kind = RegistrationFailure::Kind;

// A failure whose message says its cause unless `cause` is given.
RegistrationResult failed(Kind kind, std::string message, std::string feedURL = "",
                          std::string cause = "") {
  if (cause.empty()) cause = message;
  return std::unexpected(
      RegistrationFailure{kind, std::move(message), std::move(feedURL), {}, 0, std::move(cause)});
}

// One registration's hold on a look: the look's download is cancelled once nobody wants it.
class LookWaiter final : public feeds::PendingCall {
 public:
  explicit LookWaiter(std::shared_ptr<DiscoveryLook> look) : look_(std::move(look)) {}
  void Cancel() override {
    if (cancelled_.exchange(true)) return;
    feeds::PendingHandle download;
    {
      nostr::MutexLock lock(look_->mutex);
      if (--look_->wanting == 0) download = std::move(look_->download);
    }
    if (download) download->Cancel();
  }

 private:
  const std::shared_ptr<DiscoveryLook> look_;
  std::atomic<bool> cancelled_{false};
};

// The discovery client, keeping in `found` what the download of the given URL gave: discovery
// downloads that one URL only.
class RecordingFetcher final : public feeds::HttpFetcher {
 public:
  RecordingFetcher(feeds::HttpFetcher& client, std::shared_ptr<Discovery> found)
      : client_(client), found_(std::move(found)) {}
  nostr::Result<feeds::HttpResponse> Get(const std::string& url) override {
    auto response = client_.Get(url);
    record(*found_, response);
    return response;
  }
  feeds::PendingHandle StartGet(const std::string& url, feeds::FetchDone done) override {
    return client_.StartGet(
        url, [found = found_, done = std::move(done)](nostr::Result<feeds::HttpResponse> response) {
          record(*found, response);
          done(std::move(response));
        });
  }

 private:
  static void record(Discovery& found, const nostr::Result<feeds::HttpResponse>& response) {
    if (response) {
      found.fetchStatus = response->status;
      found.fetchStatusLine = response->StatusLine();
      found.fetchPage = response->contentType.find("text/html") != std::string::npos;
    } else {
      found.fetchError = response.error();
    }
  }

  feeds::HttpFetcher& client_;
  const std::shared_ptr<Discovery> found_;
};

// Whether `text` begins with a scheme and its colon ("https:", "javascript:"); "localhost:8080"
// is a host and its port.
bool startsWithScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  const bool portFollows =
      colon + 1 < text.size() && text[colon + 1] >= '0' && text[colon + 1] <= '9';
  return !portFollows;
}

// Whether `url` is http(s) with a host that a name server could know: the client would
// otherwise look up what is no name ("|~" of "http://|~/fetch_tweets.py"). Looser than
// isHttpUrl: paths and queries are the server's business, and a non-ASCII (international)
// name is the client's to encode.
bool namesHttpHost(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  std::string scheme(url.substr(0, separator));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view host = url.substr(separator + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host = host.substr(at + 1);
  }
  if (host.starts_with('[')) return host.find(']') != std::string_view::npos;  // IPv6
  host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    const bool nameByte = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '%';
    if (!nameByte) return false;
  }
  return true;
}

Metrics::RegistrationOutcome outcomeOf(const RegistrationResult& result) {
  using Outcome = Metrics::RegistrationOutcome;
  if (result) return result->existed ? Outcome::kExists : Outcome::kCreated;
  switch (result.error().kind) {
    case Kind::kNoFeed:
      return Outcome::kNoFeed;
    case Kind::kBadFeed:
      return Outcome::kBadFeed;
    case Kind::kTooLong:
    case Kind::kNotUrl:
      return Outcome::kRefused;
    case Kind::kUnavailable:
      return Outcome::kUnavailable;
    case Kind::kBadKey:
    case Kind::kStore:
      break;
  }
  return Outcome::kFailed;
}

}  // namespace

bool isHttpUrl(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  return url &&
         (url->scheme_id() == boost::urls::scheme::http ||
          url->scheme_id() == boost::urls::scheme::https) &&
         !url->encoded_host().empty();
}

std::string withDefaultScheme(std::string_view given) {
  if (given.empty() || startsWithScheme(given)) return std::string(given);
  // A scheme-relative "//host/path" has its slashes.
  return (given.starts_with("//") ? "http:" : "http://") + std::string(given);
}

feeds::PendingHandle FeedRegistrar::findFeedURL(const std::string& given,
                                                const feeds::Executor& pageWork,
                                                std::function<void(const Discovery&)> done) {
  nostr::MutexLock lock(looksMutex_);
  if (auto running = looks_.find(given); running != looks_.end()) {
    const std::shared_ptr<DiscoveryLook> look = running->second;
    nostr::MutexLock joined(look->mutex);
    look->waiters.push_back(std::move(done));
    ++look->wanting;
    return std::make_shared<LookWaiter>(look);
  }
  auto look = std::make_shared<DiscoveryLook>();
  {
    nostr::MutexLock started(look->mutex);
    look->waiters.push_back(std::move(done));
    look->wanting = 1;
  }
  looks_.emplace(given, look);
  lock.Unlock();
  auto waiter = std::make_shared<LookWaiter>(look);
  // Written by the download's callback before discovery's own runs.
  auto found = std::make_shared<Discovery>();
  RecordingFetcher recording(discovery_, found);
  feeds::PendingHandle download = feeds::discoverFeedURL(
      recording, given, pageWork, [this, given, look, found](std::string feedURL) {
        found->feedURL = std::move(feedURL);
        finishLook(given, look, *found);
      });
  if (!download) return waiter;
  {
    nostr::MutexLock started(look->mutex);
    // Everyone cancelled while it started.
    if (look->wanting > 0) {
      look->download = std::move(download);
      return waiter;
    }
  }
  download->Cancel();
  return waiter;
}

void FeedRegistrar::finishLook(const std::string& given, const std::shared_ptr<DiscoveryLook>& look,
                               const Discovery& found) {
  {
    nostr::MutexLock lock(looksMutex_);
    if (auto running = looks_.find(given); running != looks_.end() && running->second == look) {
      looks_.erase(running);
    }
  }
  std::vector<std::function<void(const Discovery&)>> waiters;
  {
    nostr::MutexLock lock(look->mutex);
    waiters.swap(look->waiters);
    look->download = nullptr;
  }
  for (auto& waiter : waiters) waiter(found);
}

RegistrationResult FeedRegistrar::Register(std::string_view given) {
  std::promise<RegistrationResult> result;
  std::future<RegistrationResult> answer = result.get_future();
  StartRegister(
      std::string(given), [](std::move_only_function<void()> step) { step(); },
      [&result](RegistrationResult registered) { result.set_value(std::move(registered)); });
  return answer.get();
}

RegistrationDone FeedRegistrar::logged(const std::string& url, RegistrationDone done) {
  return [this, url, done = std::move(done)](RegistrationResult result) {
    // A registry out of reach is logged where it happens, with the storage's own error.
    if (!result && result.error().kind != Kind::kUnavailable) {
      logFailure("registration of " + quoteLoggedURL(url) +
                 " failed: " + quoteLoggedURL(result.error().cause));
    }
    done(std::move(result));
  };
}

void FeedRegistrar::logFailure(std::string line) {
  // The registrations waiting on one download fail together: one line says it for them all,
  // and a later try, once they are done, has its own.
  constexpr std::chrono::seconds kRepeatAfter{1};
  const auto now = std::chrono::steady_clock::now();
  {
    nostr::MutexLock lock(logMutex_);
    const bool repeated = line == lastFailure_ && now - lastFailureAt_ < kRepeatAfter;
    lastFailureAt_ = now;
    if (repeated) return;
    lastFailure_ = line;
  }
  log_.Print(line);
}

RegistrationDone FeedRegistrar::counted(RegistrationDone done) {
  if (metrics_ == nullptr) return done;
  return [metrics = metrics_, done = std::move(done)](RegistrationResult result) {
    metrics->Registered(outcomeOf(result));
    done(std::move(result));
  };
}

feeds::PendingHandle FeedRegistrar::StartRegister(std::string given, feeds::Executor blocking,
                                                  RegistrationDone done) {
  const std::string url = withDefaultScheme(given);
  done = logged(url, counted(std::move(done)));
  if (tooLong(url)) {
    done(failed(Kind::kTooLong, "url too long: at most 8192 bytes"));
    return nullptr;
  }
  // An OPML outline may hold a command ("|~/fetch_tweets.py"), read as "http://|~/...": no
  // download could make a feed of it. The page answers it as every feed it cannot find.
  if (!namesHttpHost(url)) {
    done(failed(Kind::kNotUrl, "couldn't find a feed url", "",
                "not a URL: expected an http or https URL with a host name"));
    return nullptr;
  }
  if (moderation_ != nullptr && moderation_->IsBlockedUrl(url)) {
    done(failed(Kind::kBadFeed, "refused: this host is blocked on this relay"));
    return nullptr;
  }
  auto call = std::make_shared<RegistrationCall>();
  const std::size_t step = call->Next();
  call->Running(step, findFeedURL(url, blocking,
                                  [this, call, blocking, done](const Discovery& found) mutable {
                                    startFeed(call, found, std::move(blocking), std::move(done));
                                  }));
  return call;
}

void FeedRegistrar::startFeed(const std::shared_ptr<RegistrationCall>& call, Discovery found,
                              feeds::Executor blocking, RegistrationDone done) {
  if (found.feedURL.empty()) {
    std::string cause = discoveryCause(found);
    return done(std::unexpected(RegistrationFailure{Kind::kNoFeed, "couldn't find a feed url", "",
                                                    std::move(found.fetchError), found.fetchStatus,
                                                    std::move(cause)}));
  }
  std::string feedURL = std::move(found.feedURL);
  if (tooLong(feedURL)) {
    return done(failed(Kind::kTooLong, "feed url too long: at most 8192 bytes"));
  }
  const std::size_t step = call->Next();
  call->Running(
      step,
      feeds_.requestFeed(
          feedURL, [this, call, feedURL, blocking = std::move(blocking), done = std::move(done)](
                       nostr::Result<std::shared_ptr<const feeds::Feed>> feed) mutable {
            call->Next();  // nothing left to cancel
            if (!feed) {
              return done(failed(Kind::kBadFeed, "bad feed: " + feed.error().message(), feedURL,
                                 downloadCause(feed.error())));
            }
            blocking([this, feedURL = std::move(feedURL), feed = std::move(*feed),
                      done = std::move(done)] { done(save(feedURL, *feed)); });
          }));
}

RegistrationResult FeedRegistrar::save(const std::string& feedURL, const feeds::Feed& feed) {
  auto pubkey = nostr::publicKeyOf(keys_.PrivateKey(feedURL));
  if (!pubkey) {
    return failed(Kind::kBadKey, "bad private key: " + pubkey.error().message(), feedURL);
  }
  if (moderation_ != nullptr &&
      (moderation_->IsBlockedUrl(feedURL) || moderation_->IsBannedPubkey(*pubkey))) {
    return failed(Kind::kBadFeed, "refused: this feed is blocked on this relay", feedURL);
  }
  const bool existed = metrics_ != nullptr && registry_.Get(*pubkey).has_value();
  if (auto saved = registry_.Set(*pubkey, encodeEntity(Entity{"", feedURL})); !saved) {
    if (saved.error().Is(ErrStorageUnavailable())) {
      log_.Print("registration of " + quoteLoggedURL(feedURL) +
                 " failed: " + saved.error().message());
      return failed(Kind::kUnavailable, "registry unavailable, try again later", feedURL);
    }
    return failed(Kind::kStore, "failure: " + saved.error().message(), feedURL);
  }
  // Registered now: an undated feed's profile keeps this time.
  if (firstSeen_ != nullptr) {
    (void)firstSeen_->FeedTime(feedURL, nostr::Timestamp::FromUnix(nostr::Timestamp::Now().Unix()));
  }
  log_.Print("saved feed at url " + quoteLoggedURL(feedURL) + " as pubkey " + *pubkey);
  if (titles_ != nullptr) {
    if (auto kept = titles_->Note(*pubkey, {feed.Title, feed.Link}); !kept) {
      log_.Print("titles: " + kept.error().message());
    }
  }
  // The feed is registered either way; a name that cannot be written now is given at the next
  // start.
  if (auto name = names_.Assign(*pubkey, feedURL); !name) {
    log_.Print("names: " + name.error().message());
  }
  if (onSaved_) onSaved_(*pubkey);
  return Registration{feedURL, *pubkey, existed};
}

}  // namespace bridge
