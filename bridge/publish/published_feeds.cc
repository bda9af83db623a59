#include "bridge/publish/published_feeds.h"

namespace bridge {
namespace {

constexpr char kSpace[] = "published_feeds";

std::string markKey(const std::string& target, std::string_view feedKey) {
  return std::string(feedKey) + ' ' + target;
}

}  // namespace

nostr::Result<std::unique_ptr<PublishedFeeds>> PublishedFeeds::Open(KeyValueStore& store) {
  auto space = store.Space(kSpace);
  if (!space) return std::unexpected(space.error());
  return std::unique_ptr<PublishedFeeds>(new PublishedFeeds(**space));
}

nostr::Status PublishedFeeds::Mark(const std::string& target, const std::string& feedKey) {
  return space_.Put(markKey(target, feedKey), "");
}

std::vector<std::string> PublishedFeeds::Missing(const FeedRegistry& registry,
                                                 const std::string& target) const {
  std::unordered_set<std::string> marked;
  std::string from;
  constexpr std::size_t kPage = 4096;
  for (;;) {
    std::size_t seen = 0;
    std::string last;
    (void)space_.Walk(from, kPage, [&](std::string_view key, std::string_view) {
      ++seen;
      last = key;
      if (key.size() > 65 && key.substr(65) == target) marked.emplace(key.substr(0, 64));
    });
    if (seen < kPage) break;
    from = last + '\0';
  }
  std::vector<std::string> missing;
  (void)registry.Walk([&](std::string_view key, std::string_view) {
    if (!marked.contains(std::string(key))) missing.emplace_back(key);
  });
  return missing;
}

}  // namespace bridge
