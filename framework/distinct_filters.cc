#include "framework/distinct_filters.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quobin {
namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

template <typename T>
bool hasRepeats(const std::vector<T>& values) {
  std::unordered_set<T> seen;
  for (const T& value : values) {
    if (!seen.insert(value).second) return true;
  }
  return false;
}

template <typename T>
bool hasRepeats(const std::optional<std::vector<T>>& values) {
  return values && hasRepeats(*values);
}

// Without repeats, filtersEqual compares each list as a set; so does this hash: the sum of the
// elements' hashes does not depend on their order. Absent and empty lists hash alike.
template <typename T>
uint64_t setHash(const std::vector<T>& values, uint64_t seed) {
  uint64_t sum = 0;
  for (const T& value : values) sum += mix(std::hash<T>{}(value) ^ seed);
  return mix(sum + seed);
}

template <typename T>
uint64_t setHash(const std::optional<std::vector<T>>& values, uint64_t seed) {
  return values ? setHash(*values, seed) : setHash(std::vector<T>{}, seed);
}

uint64_t timeHash(const std::optional<nostr::Timestamp>& at, uint64_t seed) {
  return at ? mix(static_cast<uint64_t>(at->Unix()) ^ seed) : seed;
}

bool withoutRepeats(const nostr::Filter& filter) {
  if (hasRepeats(filter.ids) || hasRepeats(filter.kinds) || hasRepeats(filter.authors)) {
    return false;
  }
  return std::none_of(filter.tagConditions.begin(), filter.tagConditions.end(),
                      [](const auto& entry) { return hasRepeats(entry.second); });
}

uint64_t contentHash(const nostr::Filter& filter) {
  uint64_t hash = setHash(filter.ids, 1) ^ setHash(filter.kinds, 2) ^ setHash(filter.authors, 3);
  hash = mix(hash ^ timeHash(filter.since, 4)) ^ timeHash(filter.until, 5);
  for (const auto& [name, values] : filter.tagConditions) {
    hash = mix(hash ^ std::hash<std::string>{}(name)) ^ setHash(values, 6);
  }
  return hash;
}

}  // namespace

std::vector<nostr::Filter> distinctFilters(const std::vector<nostr::Filter>& filters) {
  std::vector<nostr::Filter> kept;
  // Kept filters without repeats, by content hash; a later filter can equal one of them only
  // if it has no repeats either and the same sets, hence the same hash.
  std::unordered_multimap<uint64_t, std::size_t> plain;
  // Kept filters with a repeated element: filtersEqual does not compare them as sets, so each
  // is compared with every later filter.
  std::vector<std::size_t> repeating;
  for (const nostr::Filter& filter : filters) {
    auto equalsKept = [&](std::size_t at) { return nostr::filtersEqual(kept[at], filter); };
    if (std::any_of(repeating.begin(), repeating.end(), equalsKept)) continue;
    const bool isPlain = withoutRepeats(filter);
    const uint64_t hash = isPlain ? contentHash(filter) : 0;
    if (isPlain) {
      auto [begin, end] = plain.equal_range(hash);
      if (std::any_of(begin, end, [&](const auto& entry) { return equalsKept(entry.second); })) {
        continue;
      }
      plain.emplace(hash, kept.size());
    } else {
      repeating.push_back(kept.size());
    }
    kept.push_back(filter);
  }
  return kept;
}

}  // namespace quobin
