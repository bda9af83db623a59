#include "bridge/publish/publish_settings.h"

#include <charconv>

#include "nostr/signing_key.h"

namespace bridge {
namespace {

constexpr std::size_t kMaxBackfill = 10'000;
constexpr std::size_t kMinQueueBytes = 64 << 10;
constexpr std::size_t kMaxQueueBytes = std::size_t{1} << 40;
constexpr std::size_t kMaxRetrySeconds = 86'400;

nostr::Result<std::size_t> readNumber(std::string_view name, const std::string& text,
                                      std::size_t min, std::size_t max) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end || value < min || value > max) {
    return nostr::Fail(std::string(name) + " must be a whole number from " + std::to_string(min) +
                       " to " + std::to_string(max) + ", not \"" + text + "\"");
  }
  return value;
}

}  // namespace

nostr::Result<PublishSettings> readPublishSettings(
    const std::function<std::optional<std::string>(std::string_view)>& env, bool nip01) {
  PublishSettings settings;
  if (auto text = env("PUBLISH_RELAYS")) {
    auto relays = parseRelayUrls(*text);
    if (!relays) return nostr::Fail("PUBLISH_RELAYS: " + relays.error().message());
    if (!relays->empty() && !nip01) {
      return nostr::Fail(
          "PUBLISH_RELAYS needs EVENT_MODE=nip01: other relays check ids and "
          "signatures as NIP-01 computes them");
    }
    settings.relays = std::move(*relays);
  }
  if (auto text = env("PUBLISH_BACKFILL")) {
    auto backfill = readNumber("PUBLISH_BACKFILL", *text, 0, kMaxBackfill);
    if (!backfill) return std::unexpected(backfill.error());
    settings.backfill = *backfill;
  }
  if (auto text = env("PUBLISH_AUTH_KEY")) {
    if (text->size() != 64 || !nostr::SigningKey::FromHex(*text)) {
      return nostr::Fail("PUBLISH_AUTH_KEY must be a private key of 64 hex digits");
    }
    settings.authKey = *text;
  }
  if (auto text = env("PUBLISH_QUEUE_BYTES")) {
    auto bytes = readNumber("PUBLISH_QUEUE_BYTES", *text, kMinQueueBytes, kMaxQueueBytes);
    if (!bytes) return std::unexpected(bytes.error());
    settings.queueBytes = *bytes;
  }
  if (auto text = env("PUBLISH_RETRY_MAX")) {
    auto seconds = readNumber("PUBLISH_RETRY_MAX", *text, 1, kMaxRetrySeconds);
    if (!seconds) return std::unexpected(seconds.error());
    settings.retryMax = std::chrono::seconds(*seconds);
  }
  return settings;
}

std::string describePublishSettings(const PublishSettings& settings) {
  if (settings.relays.empty()) return "";
  std::string text = " PUBLISH_RELAYS=";
  for (std::size_t i = 0; i < settings.relays.size(); ++i) {
    if (i > 0) text += ',';
    text += settings.relays[i].text;
  }
  if (settings.backfill != kDefaultPublishBackfill) {
    text += " PUBLISH_BACKFILL=" + std::to_string(settings.backfill);
  }
  if (settings.authKey) text += " PUBLISH_AUTH_KEY=(set)";
  if (settings.queueBytes != kDefaultPublishQueueBytes) {
    text += " PUBLISH_QUEUE_BYTES=" + std::to_string(settings.queueBytes);
  }
  if (settings.retryMax != std::chrono::minutes(5)) {
    text +=
        " PUBLISH_RETRY_MAX=" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.retryMax).count());
  }
  return text;
}

}  // namespace bridge
