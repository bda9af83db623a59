#include "bridge/state/first_seen_store.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nostr/sha256.h"

namespace bridge {
namespace {

constexpr std::string_view kSpace = "first_seen";
// Keys: SHA-256 of the feed URL (32 bytes) for the feed itself, followed by the SHA-256 of an
// item's identity (64 bytes in all) for its items; values: 8 bytes of big-endian seconds.
constexpr std::size_t kItemKeyBytes = 64;

std::string encodeSeconds(int64_t seconds) {
  std::string out(8, '\0');
  auto bits = static_cast<uint64_t>(seconds);
  for (int i = 7; i >= 0; --i, bits >>= 8) out[i] = static_cast<char>(bits & 0xFF);
  return out;
}

std::optional<int64_t> decodeSeconds(std::string_view bytes) {
  if (bytes.size() != 8) return std::nullopt;
  uint64_t bits = 0;
  for (char c : bytes) bits = bits << 8 | static_cast<unsigned char>(c);
  return static_cast<int64_t>(bits);
}

std::string feedKey(std::string_view feedURL) {
  return std::string(nostr::asBytes(nostr::sha256(feedURL)));
}

std::string itemKey(std::string_view feed, std::string_view identity) {
  std::string key(feed);
  key += nostr::asBytes(nostr::sha256(identity));
  return key;
}

nostr::Timestamp atSecond(int64_t seconds) { return nostr::Timestamp::FromUnix(seconds); }

}  // namespace

nostr::Result<std::unique_ptr<FirstSeenStore>> FirstSeenStore::Open(KeyValueStore& store) {
  auto space = store.Space(kSpace);
  if (!space) return std::unexpected(nostr::Error::Wrap("first-seen store", space.error()));
  return std::make_unique<FirstSeenStore>(**space);
}

nostr::Timestamp FirstSeenStore::FeedTime(std::string_view feedURL, nostr::Timestamp now) {
  const std::string key = feedKey(feedURL);
  auto stored = space_.Get(key);
  if (!stored) return now;
  if (*stored) {
    if (auto seconds = decodeSeconds(**stored)) return atSecond(*seconds);
  }
  (void)space_.Put(key, encodeSeconds(now.Unix()));
  return now;
}

std::vector<nostr::Timestamp> FirstSeenStore::ItemTimes(std::string_view feedURL,
                                                        const std::vector<std::string>& identities,
                                                        nostr::Timestamp now) {
  std::vector<nostr::Timestamp> times(identities.size(), now);
  const std::string feed = feedKey(feedURL);
  // One walk over the feed's records: what is known, and how many are kept.
  std::unordered_map<std::string, int64_t> known;
  const std::size_t limit = 1 + std::max(kKeptPerFeed, identities.size()) + identities.size();
  auto walked = space_.Walk(feed, limit, [&](std::string_view key, std::string_view value) {
    if (key.size() != kItemKeyBytes || !key.starts_with(feed)) return;
    if (auto seconds = decodeSeconds(value)) known.emplace(key, *seconds);
  });
  if (!walked) return times;

  std::vector<KeyValueSpace::Record> added;
  std::unordered_set<std::string> current;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    std::string key = itemKey(feed, identities[i]);
    if (auto found = known.find(key); found != known.end()) {
      times[i] = atSecond(found->second);
    } else if (!current.contains(key)) {
      added.emplace_back(key, encodeSeconds(now.Unix()));
    }
    current.insert(std::move(key));
  }
  if (added.empty()) return times;
  if (!space_.PutMany(added)) return times;

  // Over the bound: the oldest of the items not in this download go.
  const std::size_t bound = std::max(kKeptPerFeed, current.size());
  const std::size_t count = known.size() + added.size();
  if (count <= bound) return times;
  std::vector<std::pair<int64_t, std::string>> others;
  for (const auto& [key, seconds] : known) {
    if (!current.contains(key)) others.emplace_back(seconds, key);
  }
  std::ranges::sort(others);
  const std::size_t drop = std::min(count - bound, others.size());
  for (std::size_t i = 0; i < drop; ++i) (void)space_.Erase(others[i].second);
  return times;
}

}  // namespace bridge
