#pragma once
// Registering a feed: what "/create" and the JSON API share. Finds the feed behind what the
// visitor gave (discovery), checks that it downloads and parses, derives its key, stores the
// registry record and gives the feed its NIP-05 name. StartRegister holds no thread while it
// waits on the network; safe from any thread (concurrent registrations of one URL share one
// discovery).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/core/feed_keys.h"
#include "bridge/core/process_log.h"
#include "bridge/core/prometheus_metrics.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/feed_titles.h"
#include "bridge/state/first_seen_store.h"
#include "bridge/state/moderation_store.h"
#include "bridge/state/nip05_names.h"
#include "feeds/feed_source.h"
#include "feeds/http_fetcher.h"
#include "feeds/pending_call.h"
#include "nostr/error.h"
#include "nostr/thread_annotations.h"

namespace bridge {

struct Registration {
  std::string url;     // the feed URL discovery found
  std::string pubkey;  // 64 hex digits, the registry key
  bool existed = false;  // registered before this call (looked at only when metrics count it)
};

struct RegistrationFailure {
  // kUnavailable: the registry's storage is out of reach for now; worth trying again.
  // kTooLong: the given or the discovered URL is longer than 8192 bytes.
  // kNotUrl: what was given is no http or https URL; nothing was fetched.
  enum class Kind { kNoFeed, kBadFeed, kBadKey, kStore, kUnavailable, kTooLong, kNotUrl };
  Kind kind;
  // The registration page's answer text ("couldn't find a feed url", "bad feed: ...").
  std::string message;
  std::string feedUrl;  // set from kBadFeed on
  // kNoFeed: what the download of the given URL gave (the client's error, else the answer's
  // status), so that the failure's cause is known without asking again.
  std::optional<nostr::Error> fetchError;
  long fetchStatus = 0;
  // What failed, for an API client and the log ("http error: 404 Not Found", "connection
  // refused: ..."); the message when it says so already.
  std::string cause;
};

using RegistrationResult = std::expected<Registration, RegistrationFailure>;
using RegistrationDone = std::function<void(RegistrationResult)>;

// Whether `text` is an absolute http or https URL with a host.
bool isHttpUrl(std::string_view text);

// What a visitor gave, with "http://" before it when it begins with no scheme
// ("example.com/feed", "localhost:8080/feed"), as the HTTP client would guess; "" stays "".
std::string withDefaultScheme(std::string_view given);

// What discovery found: the feed URL ("" for none) and what the download of the given URL gave
// (the client's error, else the answer's status; neither when it never ran).
struct Discovery {
  std::string feedURL;
  std::optional<nostr::Error> fetchError;
  long fetchStatus = 0;
  std::string fetchStatusLine;  // "404 Not Found" with the status
  bool fetchPage = false;       // the answer was an HTML page
};

struct DiscoveryLook;
class RegistrationCall;

class FeedRegistrar {
 public:
  // `firstSeen` is null when the event policy keeps no stable times; `metrics`, when given,
  // counts each registration's outcome. All outlive the registrar.
  FeedRegistrar(FeedRegistry& registry, FeedNames& names, FirstSeenStore* firstSeen,
                const FeedKeys& keys, feeds::FeedSource& feeds, feeds::HttpFetcher& discovery,
                ProcessLog& log, Metrics* metrics = nullptr)
      : registry_(registry),
        names_(names),
        firstSeen_(firstSeen),
        keys_(keys),
        feeds_(feeds),
        discovery_(discovery),
        log_(log),
        metrics_(metrics) {}

  // From now on, feeds at a host `moderation` blocks and feeds it bans are not registered.
  // Called once during start-up, before serving.
  void UseModeration(const ModerationStore* moderation) { moderation_ = moderation; }
  // Called with the registry key of each feed saved (new or registered again), on the thread
  // that saved it; it must not block. Set before registrations start.
  void OnSaved(std::function<void(const std::string& pubkey)> saved) { onSaved_ = std::move(saved); }
  // Where a registered feed's title is kept; the same rule.
  void UseTitles(FeedTitles* titles) { titles_ = titles; }

  // StartRegister's result, waited for on this thread.
  RegistrationResult Register(std::string_view given);
  // Registers `given` (withDefaultScheme's reading of it): `done` runs once with the result, on
  // the thread that finished the last download or at once on this one. The steps that block (reading a page for its feed link,
  // the registry write) run on `blocking`, never on a download's thread. Cancelling stops the
  // downloads nobody else waits for; `done` then runs with the failure of the step it stopped
  // (or with the result, when it was on its way).
  feeds::PendingHandle StartRegister(std::string given, feeds::Executor blocking,
                                     RegistrationDone done);

 private:
  // `done`, counting the outcome first when metrics are kept.
  RegistrationDone counted(RegistrationDone done);
  // `done`, logging first why the registration of `url` failed.
  RegistrationDone logged(const std::string& url, RegistrationDone done);
  // Logs `line` unless it repeats the failure logged last within a second of it.
  void logFailure(std::string line);
  // The feed's download once discovery found its URL.
  void startFeed(const std::shared_ptr<RegistrationCall>& call, Discovery found,
                 feeds::Executor blocking, RegistrationDone done);
  // The registry record and the name of a feed that downloaded: blocks on the store.
  RegistrationResult save(const std::string& feedURL, const feeds::Feed& feed);
  // Discovery through the discovery client; concurrent registrations of one URL join the look
  // in progress, and a look that nobody waits for any longer is cancelled.
  feeds::PendingHandle findFeedURL(const std::string& given, const feeds::Executor& pageWork,
                                   std::function<void(const Discovery&)> done);
  void finishLook(const std::string& given, const std::shared_ptr<DiscoveryLook>& look,
                  const Discovery& found);

  FeedRegistry& registry_;
  FeedNames& names_;
  FirstSeenStore* const firstSeen_;
  const FeedKeys& keys_;
  feeds::FeedSource& feeds_;
  feeds::HttpFetcher& discovery_;
  ProcessLog& log_;
  Metrics* const metrics_;
  std::function<void(const std::string& pubkey)> onSaved_;
  const ModerationStore* moderation_ = nullptr;
  FeedTitles* titles_ = nullptr;
  nostr::Mutex looksMutex_;
  std::unordered_map<std::string, std::shared_ptr<DiscoveryLook>> looks_ GUARDED_BY(looksMutex_);
  nostr::Mutex logMutex_;
  std::string lastFailure_ GUARDED_BY(logMutex_);
  std::chrono::steady_clock::time_point lastFailureAt_ GUARDED_BY(logMutex_);
};

}  // namespace bridge
