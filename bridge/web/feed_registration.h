#pragma once
// Registering a feed: what "/create" and the JSON API share. Finds the feed behind what the
// visitor gave (discovery), checks that it downloads and parses, derives its key, stores the
// registry record and gives the feed its NIP-05 name. Blocks on the network; safe from any
// thread (concurrent registrations of one URL share one discovery).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/core/feed_keys.h"
#include "bridge/core/process_log.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/first_seen_store.h"
#include "bridge/state/nip05_names.h"
#include "feeds/feed_source.h"
#include "feeds/http_fetcher.h"
#include "feeds/single_flight.h"
#include "nostr/error.h"

namespace bridge {

struct Registration {
  std::string url;     // the feed URL discovery found
  std::string pubkey;  // 64 hex digits, the registry key
};

struct RegistrationFailure {
  // kUnavailable: the registry's storage is out of reach for now; worth trying again.
  // kTooLong: the given or the discovered URL is longer than 8192 bytes.
  enum class Kind { kNoFeed, kBadFeed, kBadKey, kStore, kUnavailable, kTooLong };
  Kind kind;
  // The registration page's answer text ("couldn't find a feed url", "bad feed: ...").
  std::string message;
  std::string feedUrl;  // set from kBadFeed on
  // kNoFeed: what the download of the given URL gave (the client's error, else the answer's
  // status), so that the failure's cause is known without asking again.
  std::optional<nostr::Error> fetchError;
  long fetchStatus = 0;
};

// What a visitor gave, with "http://" before it when it begins with no scheme
// ("example.com/feed", "localhost:8080/feed"), as the HTTP client would guess; "" stays "".
std::string withDefaultScheme(std::string_view given);

class FeedRegistrar {
 public:
  // `firstSeen` is null when the event policy keeps no stable times. All outlive the registrar.
  FeedRegistrar(FeedRegistry& registry, FeedNames& names, FirstSeenStore* firstSeen,
                const FeedKeys& keys, feeds::FeedSource& feeds, feeds::HttpFetcher& discovery,
                ProcessLog& log)
      : registry_(registry),
        names_(names),
        firstSeen_(firstSeen),
        keys_(keys),
        feeds_(feeds),
        discovery_(discovery),
        log_(log) {}

  std::expected<Registration, RegistrationFailure> Register(std::string_view given);

 private:
  // What discovery found: the feed URL ("" for none) and the download of the given URL.
  struct Discovery {
    std::string feedURL;
    std::optional<nostr::Error> fetchError;
    long fetchStatus = 0;
  };
  // getFeedURL through the discovery client; concurrent registrations of one URL share a look.
  Discovery discover(const std::string& given);

  FeedRegistry& registry_;
  FeedNames& names_;
  FirstSeenStore* const firstSeen_;
  const FeedKeys& keys_;
  feeds::FeedSource& feeds_;
  feeds::HttpFetcher& discovery_;
  ProcessLog& log_;
  feeds::SingleFlight<Discovery> discoveries_;
};

}  // namespace bridge
