#include "bridge/web/feed_registration.h"

#include "bridge/core/entity.h"
#include "feeds/discovery.h"
#include "nostr/event.h"

namespace bridge {
namespace {

// Longer URLs are refused: they would only grow the registry, the page and the logs.
constexpr std::size_t kMaxURLBytes = 8192;

bool tooLong(std::string_view url) { return url.size() > kMaxURLBytes; }

Metrics::RegistrationOutcome outcomeOf(
    const std::expected<Registration, RegistrationFailure>& result, bool existed) {
  using Outcome = Metrics::RegistrationOutcome;
  using Kind = RegistrationFailure::Kind;
  if (result) return existed ? Outcome::kExists : Outcome::kCreated;
  switch (result.error().kind) {
    case Kind::kNoFeed:
      return Outcome::kNoFeed;
    case Kind::kBadFeed:
      return Outcome::kBadFeed;
    case Kind::kTooLong:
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

std::string FeedRegistrar::findFeedURL(const std::string& given) {
  return discoveries_.Do(given, [this, &given] { return feeds::getFeedURL(discovery_, given); });
}

std::expected<Registration, RegistrationFailure> FeedRegistrar::Register(std::string_view given) {
  bool existed = false;
  auto result = registerFeed(given, existed);
  if (metrics_ != nullptr) metrics_->Registered(outcomeOf(result, existed));
  return result;
}

std::expected<Registration, RegistrationFailure> FeedRegistrar::registerFeed(std::string_view given,
                                                                             bool& existed) {
  using Kind = RegistrationFailure::Kind;
  if (tooLong(given)) {
    return std::unexpected(
        RegistrationFailure{Kind::kTooLong, "url too long: at most 8192 bytes", ""});
  }
  const std::string feedURL = findFeedURL(std::string(given));
  if (feedURL.empty()) {
    return std::unexpected(RegistrationFailure{Kind::kNoFeed, "couldn't find a feed url", ""});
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
  if (metrics_ != nullptr) existed = registry_.Get(*pubkey).has_value();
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
