#include "bridge/state/schedule_record.h"

#include <algorithm>
#include <charconv>

#include "nostr/bounded_count.h"
#include "nostr/sha256.h"

namespace bridge {
namespace {

constexpr std::string_view kVersion = "s1";
// Past any run of failures that still changes the back-off.
constexpr int32_t kMostFailures = 1'000'000;

void putField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Reads one field at `at`; nullopt when the bytes end early or the length is malformed.
std::optional<std::string_view> takeField(std::string_view bytes, std::size_t& at) {
  const std::size_t colon = bytes.find(':', at);
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  auto [end, error] = std::from_chars(bytes.data() + at, bytes.data() + colon, length);
  if (error != std::errc() || end != bytes.data() + colon) return std::nullopt;
  if (length > bytes.size() - colon - 1) return std::nullopt;
  at = colon + 1 + length;
  return bytes.substr(colon + 1, length);
}

template <typename Integer>
std::optional<Integer> readInteger(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  Integer value = 0;
  auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
  if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return value;
}

}  // namespace

uint64_t profileDigest(std::string_view profileContent) {
  const nostr::Sha256Digest digest = nostr::sha256(profileContent);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value | 1;  // never 0, which means "none yet"
}

std::string encodeScheduleRecord(const ScheduleRecord& record) {
  std::string out;
  putField(out, kVersion);
  putField(out, record.validators.etag);
  putField(out, record.validators.lastModified);
  putField(out, std::to_string(record.dueAt));
  putField(out, std::to_string(record.intervalSeconds));
  putField(out, std::to_string(record.failures));
  putField(out, std::to_string(record.profileDigest));
  putField(out, record.links.hub);
  putField(out, record.links.topic);
  putField(out, record.seen.Encode());
  return out;
}

std::optional<ScheduleRecord> decodeScheduleRecord(std::string_view bytes) {
  std::size_t at = 0;
  if (takeField(bytes, at) != kVersion) return std::nullopt;
  auto etag = takeField(bytes, at);
  auto lastModified = takeField(bytes, at);
  auto dueAt = readInteger<int64_t>(takeField(bytes, at));
  auto interval = readInteger<int64_t>(takeField(bytes, at));
  auto failures = readInteger<int32_t>(takeField(bytes, at));
  auto digest = readInteger<uint64_t>(takeField(bytes, at));
  auto hub = takeField(bytes, at);
  auto topic = takeField(bytes, at);
  auto seen = takeField(bytes, at);
  if (!etag || !lastModified || !dueAt || !interval || !failures || !digest || !hub || !topic ||
      !seen || at != bytes.size()) {
    return std::nullopt;
  }
  ScheduleRecord record;
  record.validators = {std::string(*etag), std::string(*lastModified)};
  record.dueAt = *dueAt;
  // A damaged or foreign record may hold any number; it is read as the nearest sane one.
  record.intervalSeconds = nostr::boundedSeconds(*interval).count();
  record.failures = std::clamp(*failures, int32_t{0}, kMostFailures);
  record.profileDigest = *digest;
  record.links = {std::string(*hub), std::string(*topic)};
  record.seen = SeenItems::Decode(*seen);
  return record;
}

}  // namespace bridge
