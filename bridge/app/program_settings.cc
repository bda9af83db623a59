#include "bridge/app/program_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bridge/postgres/postgres_store.h"
#include "feeds/nip01_conversion.h"
#include "nostr/bounded_count.h"
#include "nostr/nip19.h"
#include "nostr/text.h"

namespace bridge {
namespace {

constexpr std::array<std::pair<std::string_view, EventMode>, 2> kEventModes = {{
    {"classic", EventMode::kClassic},
    {"nip01", EventMode::kNip01},
}};

// ADMIN_PUBKEYS; unset: nobody.
nostr::Result<AdminKeys> readAdminKeys(const EnvLookup& env) {
  const auto text = env("ADMIN_PUBKEYS");
  if (!text) return AdminKeys{};
  return parseAdminKeys(*text);
}

nostr::Result<EventMode> readEventMode(const EnvLookup& env) {
  const std::optional<std::string> value = env("EVENT_MODE");
  if (!value) return EventMode::kClassic;
  for (const auto& [name, mode] : kEventModes) {
    if (*value == name) return mode;
  }
  return nostr::Fail("EVENT_MODE: unknown value " + nostr::quoteText(*value) +
                     " (expected classic or nip01)");
}

// PAGE; unset: the classic page.
nostr::Result<PageMode> readPageMode(const EnvLookup& env) {
  const std::optional<std::string> value = env("PAGE");
  if (!value || *value == "classic") return PageMode::kClassic;
  if (*value == "app") return PageMode::kApp;
  return nostr::Fail("PAGE: unknown value " + nostr::quoteText(*value) +
                     " (expected classic or app)");
}

// ARTICLES; unset: off. The articles are NIP-01 events through and through (addressable, with
// stable times), which the classic mode's events are not.
nostr::Result<bool> readArticles(const EnvLookup& env, EventMode mode) {
  const std::optional<std::string> value = env("ARTICLES");
  if (!value || *value == "off") return false;
  if (*value != "on") {
    return nostr::Fail("ARTICLES: unknown value " + nostr::quoteText(*value) +
                       " (expected on or off)");
  }
  if (mode != EventMode::kNip01) return nostr::Fail("ARTICLES=on needs EVENT_MODE=nip01");
  return true;
}

std::string_view eventModeName(EventMode mode) {
  for (const auto& [name, known] : kEventModes) {
    if (known == mode) return name;
  }
  return "?";
}

}  // namespace

namespace {

constexpr std::size_t kDescriptorReserve = 256;

nostr::Result<std::size_t> parseMaxConnections(const std::string& text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    return nostr::Fail("MAX_CONNECTIONS must be a positive whole number, not \"" + text + "\"");
  }
  return value;
}

// A whole number from 0 to kLargestCount, or the variable's name and what it accepts.
constexpr std::size_t kLargestCount = 10'000'000;

nostr::Result<std::size_t> readCount(const EnvLookup& env, std::string_view name,
                                     std::size_t fallback) {
  const std::optional<std::string> text = env(name);
  if (!text) return fallback;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, value);
  if (text->empty() || error != std::errc() || at != end || value > kLargestCount) {
    return nostr::Fail(std::string(name) + " must be a whole number from 0 (no bound) to " +
                       std::to_string(kLargestCount) + ", not \"" + *text + "\"");
  }
  return value;
}

constexpr std::size_t kMaxFeedCacheEntries = 10'000'000;
constexpr std::size_t kMaxNoteLength = 100'000;

// NOTE_LENGTH: decimal digits only, from 1 to kMaxNoteLength characters.
nostr::Result<std::size_t> readNoteLength(const EnvLookup& env) {
  const std::optional<std::string> text = env("NOTE_LENGTH");
  if (!text) return feeds::nip01::kNoteLength;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, value);
  if (text->empty() || error != std::errc() || at != end || value < 1 || value > kMaxNoteLength) {
    return nostr::Fail("NOTE_LENGTH must be a whole number of characters from 1 to " +
                       std::to_string(kMaxNoteLength) + ", not \"" + *text + "\"");
  }
  return value;
}

// Decimal digits only (no sign, no blanks), from 1 to kMaxFeedCacheEntries.
nostr::Result<std::size_t> parseFeedCacheEntries(const std::string& text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc() ||
      at != end || value < 1 || value > kMaxFeedCacheEntries) {
    return nostr::Fail("FEED_CACHE_ENTRIES must be a whole number from 1 to " +
                       std::to_string(kMaxFeedCacheEntries) + ", not \"" + text + "\"");
  }
  return value;
}

constexpr int64_t kLongestPoll = nostr::kLongestWait.count();
constexpr int64_t kMostDownloads = 1024;
constexpr int64_t kLongestLease = 3600;

nostr::Result<int64_t> readWhole(const EnvLookup& env, std::string_view name, int64_t fallback,
                                 int64_t largest) {
  const std::optional<std::string> value = env(name);
  if (!value) return fallback;
  int64_t number = 0;
  const char* end = value->data() + value->size();
  auto [stop, error] = std::from_chars(value->data(), end, number);
  if (error != std::errc() || stop != end || number < 1 || number > largest) {
    return nostr::Fail(std::string(name) + " must be a whole number from 1 to " +
                       std::to_string(largest));
  }
  return number;
}

// REGISTRY_POOL: room for the two listeners and one connection each for the pools.
nostr::Result<std::size_t> readRegistryPool(const EnvLookup& env) {
  constexpr int64_t kFewest = 4;
  constexpr int64_t kMost = 1000;
  const std::optional<std::string> text = env("REGISTRY_POOL");
  if (!text) return kDefaultRegistryPool;
  int64_t number = 0;
  const char* end = text->data() + text->size();
  auto [stop, error] = std::from_chars(text->data(), end, number);
  if (error != std::errc() || stop != end || number < kFewest || number > kMost) {
    return nostr::Fail("REGISTRY_POOL must be a whole number from " + std::to_string(kFewest) +
                       " to " + std::to_string(kMost) + ", not " + nostr::quoteText(*text));
  }
  return static_cast<std::size_t>(number);
}

nostr::Result<std::optional<LiveUpdatePolicy>> readUpdates(const EnvLookup& env,
                                                           const std::optional<PublicUrl>& url) {
  const std::string mode = env("UPDATES").value_or("once");
  if (mode != "once" && mode != "live") return nostr::Fail("UPDATES must be once or live");
  auto pollMin = readWhole(env, "POLL_MIN", 300, kLongestPoll);
  if (!pollMin) return std::unexpected(pollMin.error());
  auto pollMax = readWhole(env, "POLL_MAX", 86'400, kLongestPoll);
  if (!pollMax) return std::unexpected(pollMax.error());
  if (*pollMax < *pollMin) return nostr::Fail("POLL_MAX must not be less than POLL_MIN");
  auto concurrency = readWhole(env, "POLL_CONCURRENCY", 32, kMostDownloads);
  if (!concurrency) return std::unexpected(concurrency.error());
  auto lease = readWhole(env, "LEASE_SECONDS", 30, kLongestLease);
  if (!lease) return std::unexpected(lease.error());
  if (mode == "once") return std::nullopt;
  LiveUpdatePolicy live;
  live.pollMin = std::chrono::seconds(*pollMin);
  live.pollMax = std::chrono::seconds(*pollMax);
  live.concurrency = static_cast<std::size_t>(*concurrency);
  live.leasePeriod = std::chrono::seconds(*lease);
  if (url) live.publicUrl = url->http;
  return live;
}

// A document text: any non-empty value.
nostr::Result<std::optional<std::string>> readText(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) {
    return nostr::Fail(std::string(name) + " must not be empty (leave it unset for none)");
  }
  return value;
}

bool isLowerHexKey(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// 64 hex digits (either case) or an npub, as lowercase hex.
nostr::Result<std::optional<std::string>> readPubkey(const EnvLookup& env) {
  std::optional<std::string> value = env("RELAY_PUBKEY");
  if (!value) return std::nullopt;
  std::string key = *value;
  if (key.starts_with("npub1")) {
    auto decoded = nostr::npubDecode(key);
    if (!decoded) {
      return nostr::Fail("RELAY_PUBKEY is not a valid npub: " + decoded.error().message());
    }
    return *decoded;
  }
  std::ranges::transform(key, key.begin(),
                         [](char c) { return c >= 'A' && c <= 'F' ? c + 32 : c; });
  if (!isLowerHexKey(key)) {
    return nostr::Fail("RELAY_PUBKEY must be a public key of 64 hex digits or an npub, not " +
                       nostr::quoteText(*value));
  }
  return key;
}

nostr::Result<std::optional<std::string>> readIcon(const EnvLookup& env) {
  auto icon = readText(env, "RELAY_ICON");
  if (!icon || !*icon) return icon;
  if (!(*icon)->starts_with("https://") && !(*icon)->starts_with("http://")) {
    return nostr::Fail("RELAY_ICON must be an http:// or https:// URL, not " +
                       nostr::quoteText(**icon));
  }
  return icon;
}

nostr::Result<RelayInformation> readRelayInformation(const EnvLookup& env) {
  RelayInformation information;
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"RELAY_NAME", &information.name},
      {"RELAY_DESCRIPTION", &information.description},
      {"RELAY_CONTACT", &information.contact},
  };
  for (const auto& [name, field] : texts) {
    auto value = readText(env, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto pubkey = readPubkey(env);
  if (!pubkey) return std::unexpected(pubkey.error());
  information.pubkey = std::move(*pubkey);
  auto icon = readIcon(env);
  if (!icon) return std::unexpected(icon.error());
  information.icon = std::move(*icon);
  return information;
}

}  // namespace

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

nostr::Result<Settings> readSettings(const EnvLookup& env) {
  Settings settings;
  settings.secret = env("SECRET");
  if (auto path = env("DB_PATH")) {
    if (path->empty()) return nostr::Fail("DB_PATH must name a directory, not be empty");
    settings.dbPath = *path;
  }
  if (auto url = env("REGISTRY_URL")) {
    if (auto checked = checkRegistryUrl(*url); !checked) return std::unexpected(checked.error());
    settings.registryUrl = *url;
  }
  auto pool = readRegistryPool(env);
  if (!pool) return std::unexpected(pool.error());
  settings.registryPool = *pool;
  if (auto text = env("PUBLIC_URL")) {
    auto url = parsePublicUrl(*text);
    if (!url) return std::unexpected(url.error());
    settings.publicUrl = std::move(*url);
  }
  if (auto text = env("FEED_CACHE_ENTRIES")) {
    auto entries = parseFeedCacheEntries(*text);
    if (!entries) return std::unexpected(entries.error());
    settings.feedCacheEntries = *entries;
  }
  if (auto text = env("FETCH_ADDRESSES")) {
    auto addresses = feeds::parseFetchAddresses(*text);
    if (!addresses) return std::unexpected(addresses.error());
    settings.fetchAddresses = *addresses;
  }
  if (auto text = env("MAX_CONNECTIONS")) {
    auto max = parseMaxConnections(*text);
    if (!max) return std::unexpected(max.error());
    settings.maxConnections = *max;
  }
  auto perAddress = readCount(env, "MAX_CONNECTIONS_PER_ADDRESS", kDefaultConnectionsPerAddress);
  if (!perAddress) return std::unexpected(perAddress.error());
  settings.maxConnectionsPerAddress = *perAddress;
  auto admins = readAdminKeys(env);
  if (!admins) return std::unexpected(admins.error());
  settings.adminKeys = std::move(*admins);
  auto perMinute = readCount(env, "REGISTRATIONS_PER_MINUTE", kDefaultRegistrationsPerMinute);
  if (!perMinute) return std::unexpected(perMinute.error());
  settings.registrationsPerMinute = *perMinute;
  if (auto text = env("TRUSTED_PROXIES")) {
    auto trusted = quobin::TrustedProxies::Parse(*text);
    if (!trusted) return std::unexpected(trusted.error());
    settings.trustedProxies = std::move(*trusted);
  }
  auto live = readUpdates(env, settings.publicUrl);
  if (!live) return std::unexpected(live.error());
  settings.liveUpdates = std::move(*live);
  auto mode = readEventMode(env);
  if (!mode) return std::unexpected(mode.error());
  settings.eventMode = *mode;
  auto page = readPageMode(env);
  if (!page) return std::unexpected(page.error());
  settings.pageMode = *page;
  auto noteLength = readNoteLength(env);
  if (!noteLength) return std::unexpected(noteLength.error());
  settings.noteLength = *noteLength;
  auto articles = readArticles(env, settings.eventMode);
  if (!articles) return std::unexpected(articles.error());
  settings.articles = *articles;
  auto information = readRelayInformation(env);
  if (!information) return std::unexpected(information.error());
  settings.relayInformation = std::move(*information);
  auto publish = readPublishSettings(env, settings.eventMode == EventMode::kNip01);
  if (!publish) return std::unexpected(publish.error());
  settings.publish = std::move(*publish);
  return settings;
}

std::size_t defaultMaxConnections(std::size_t descriptorLimit) {
  std::size_t usable = descriptorLimit > 2 * kDescriptorReserve
                           ? descriptorLimit - kDescriptorReserve
                           : descriptorLimit / 2;
  return std::max<std::size_t>(1, usable * 3 / 4);
}

std::string describeSettings(const Settings& settings, const quobin::Settings& listen,
                             std::size_t maxConnections) {
  const std::string registry = settings.registryUrl.empty()
                                   ? ""
                                   : " REGISTRY_URL=" + redactRegistryUrl(settings.registryUrl);
  std::string text = "HOST=" + listen.Host + " PORT=" + listen.Port +
                     " DB_PATH=" + settings.dbPath + registry +
                     " PUBLIC_URL=" + (settings.publicUrl ? settings.publicUrl->http : "(unset)");
  if (settings.feedCacheEntries != kDefaultFeedCacheEntries) {
    text += " FEED_CACHE_ENTRIES=" + std::to_string(settings.feedCacheEntries);
  }
  text += " FETCH_ADDRESSES=";
  text += settings.fetchAddresses == feeds::FetchAddresses::kPublic ? "public" : "any";
  text += " MAX_CONNECTIONS=" + std::to_string(maxConnections) +
          " MAX_CONNECTIONS_PER_ADDRESS=" + std::to_string(settings.maxConnectionsPerAddress) +
          " REGISTRATIONS_PER_MINUTE=" + std::to_string(settings.registrationsPerMinute) +
          " TRUSTED_PROXIES=" +
          (settings.trustedProxies.empty() ? "(none)" : settings.trustedProxies.text());
  // Who may moderate: public keys, sorted so that the line is the same at every start.
  std::vector<std::string> admins(settings.adminKeys.begin(), settings.adminKeys.end());
  std::ranges::sort(admins);
  std::string adminText;
  for (const std::string& admin : admins) adminText += (adminText.empty() ? "" : ",") + admin;
  text += " ADMIN_PUBKEYS=" + (admins.empty() ? std::string("(none)") : adminText);
  if (settings.liveUpdates) {
    text += " UPDATES=live POLL_MIN=" + std::to_string(settings.liveUpdates->pollMin.count()) +
            " POLL_MAX=" + std::to_string(settings.liveUpdates->pollMax.count()) +
            " POLL_CONCURRENCY=" + std::to_string(settings.liveUpdates->concurrency);
    // Leases exist only among instances sharing a PostgreSQL registry.
    if (!settings.registryUrl.empty()) {
      text += " LEASE_SECONDS=" + std::to_string(settings.liveUpdates->leasePeriod.count());
    }
  }
  if (settings.registryPool != kDefaultRegistryPool) {
    text += " REGISTRY_POOL=" + std::to_string(settings.registryPool);
  }
  if (settings.eventMode != EventMode::kClassic) {
    text += " EVENT_MODE=" + std::string(eventModeName(settings.eventMode));
  }
  if (settings.pageMode == PageMode::kApp) text += " PAGE=app";
  if (settings.noteLength != feeds::nip01::kNoteLength) {
    text += " NOTE_LENGTH=" + std::to_string(settings.noteLength);
  }
  if (settings.articles) text += " ARTICLES=on";
  text += describePublishSettings(settings.publish);
  return text;
}

}  // namespace bridge
