#include "bridge/web/feed_registration.h"

#include "bridge/core/entity.h"
#include "feeds/discovery.h"
#include "nostr/event.h"

namespace bridge {
namespace {

// Longer URLs are refused: they would only grow the registry, the page and the logs.
constexpr std::size_t kMaxURLBytes = 8192;

bool tooLong(std::string_view url) { return url.size() > kMaxURLBytes; }

// The discovery client, keeping what its last download gave.
class RecordingFetcher final : public feeds::HttpFetcher {
 public:
  explicit RecordingFetcher(feeds::HttpFetcher& client) : client_(client) {}
  nostr::Result<feeds::HttpResponse> Get(const std::string& url) override {
    auto response = client_.Get(url);
    if (response) {
      status = response->status;
    } else {
      error = response.error();
    }
    return response;
  }
  std::optional<nostr::Error> error;
  long status = 0;

 private:
  feeds::HttpFetcher& client_;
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

}  // namespace

std::string withDefaultScheme(std::string_view given) {
  if (given.empty() || startsWithScheme(given)) return std::string(given);
  // A scheme-relative "//host/path" has its slashes.
  return (given.starts_with("//") ? "http:" : "http://") + std::string(given);
}

FeedRegistrar::Discovery FeedRegistrar::discover(const std::string& given) {
  return discoveries_.Do(given, [this, &given] {
    RecordingFetcher recording(discovery_);
    std::string feedURL = feeds::getFeedURL(recording, given);
    return Discovery{std::move(feedURL), std::move(recording.error), recording.status};
  });
}

std::expected<Registration, RegistrationFailure> FeedRegistrar::Register(std::string_view given) {
  using Kind = RegistrationFailure::Kind;
  const std::string url = withDefaultScheme(given);
  if (tooLong(url)) {
    return std::unexpected(
        RegistrationFailure{Kind::kTooLong, "url too long: at most 8192 bytes", ""});
  }
  Discovery found = discover(url);
  const std::string& feedURL = found.feedURL;
  if (feedURL.empty()) {
    return std::unexpected(RegistrationFailure{Kind::kNoFeed, "couldn't find a feed url", "",
                                               std::move(found.fetchError), found.fetchStatus});
  }
  if (tooLong(feedURL)) {
    return std::unexpected(
        RegistrationFailure{Kind::kTooLong, "feed url too long: at most 8192 bytes", ""});
  }
  if (auto feed = feeds_.parseFeed(feedURL); !feed) {
    return std::unexpected(
        RegistrationFailure{Kind::kBadFeed, "bad feed: " + feed.error().message(), feedURL});
  }
  auto pubkey = nostr::publicKeyOf(keys_.PrivateKey(feedURL));
  if (!pubkey) {
    return std::unexpected(RegistrationFailure{
        Kind::kBadKey, "bad private key: " + pubkey.error().message(), feedURL});
  }
  if (auto saved = registry_.Set(*pubkey, encodeEntity(Entity{"", feedURL})); !saved) {
    if (saved.error().Is(ErrStorageUnavailable())) {
      log_.Print("registration of " + quoteLoggedURL(feedURL) +
                 " failed: " + saved.error().message());
      return std::unexpected(RegistrationFailure{Kind::kUnavailable,
                                                 "registry unavailable, try again later", feedURL});
    }
    return std::unexpected(
        RegistrationFailure{Kind::kStore, "failure: " + saved.error().message(), feedURL});
  }
  // Registered now: an undated feed's profile keeps this time.
  if (firstSeen_ != nullptr) {
    (void)firstSeen_->FeedTime(feedURL, nostr::Timestamp::FromUnix(nostr::Timestamp::Now().Unix()));
  }
  log_.Print("saved feed at url " + quoteLoggedURL(feedURL) + " as pubkey " + *pubkey);
  // The feed is registered either way; a name that cannot be written now is given at the next
  // start.
  if (auto name = names_.Assign(*pubkey, feedURL); !name) {
    log_.Print("names: " + name.error().message());
  }
  return Registration{feedURL, *pubkey};
}

}  // namespace bridge
