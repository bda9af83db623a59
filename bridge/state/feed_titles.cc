#include "bridge/state/feed_titles.h"

#include <limits>

namespace bridge {

namespace {

constexpr std::string_view kSpace = "feed_titles";

std::string encode(const FeedTitle& title) {
  std::string out;
  // A NUL separates the two; no text of a feed holds one worth keeping.
  for (char c : title.title) {
    if (c != '\0') out += c;
  }
  out += '\0';
  out += title.htmlUrl;
  return out;
}

// `text` cut to at most `limit` bytes, before a UTF-8 continuation byte rather than inside it.
std::string cut(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

FeedTitle decode(std::string_view value) {
  const std::size_t nul = value.find('\0');
  if (nul == std::string_view::npos) return {std::string(value), ""};
  return {std::string(value.substr(0, nul)), std::string(value.substr(nul + 1))};
}

}  // namespace

nostr::Result<std::unique_ptr<FeedTitles>> FeedTitles::Open(KeyValueStore& store) {
  auto space = store.Space(kSpace);
  if (!space) return std::unexpected(space.error());
  return std::make_unique<FeedTitles>(**space);
}

nostr::Status FeedTitles::Note(std::string_view pubkey, const FeedTitle& given) {
  if (given.title.empty() && given.htmlUrl.empty()) return {};
  const FeedTitle title{cut(given.title, kMaxTitleBytes), cut(given.htmlUrl, kMaxTitleBytes)};
  const std::string key(pubkey);
  {
    nostr::MutexLock lock(mutex_);
    if (auto it = known_.find(key); it != known_.end() && it->second == title) return {};
  }
  auto stored = space_.Get(key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || decode(**stored) != title) {
    if (auto put = space_.Put(key, encode(title)); !put) return put;
  }
  nostr::MutexLock lock(mutex_);
  if (known_.size() >= kMaxKnown) known_.clear();
  known_.insert_or_assign(key, title);
  return {};
}

nostr::Status FeedTitles::Forget(std::string_view pubkey) {
  {
    nostr::MutexLock lock(mutex_);
    known_.erase(std::string(pubkey));
  }
  return space_.Erase(pubkey);
}

nostr::Result<std::map<std::string, FeedTitle, std::less<>>> FeedTitles::All() const {
  std::map<std::string, FeedTitle, std::less<>> all;
  auto walked = space_.Walk("", std::numeric_limits<std::size_t>::max(),
                            [&all](std::string_view key, std::string_view value) {
                              all.emplace(std::string(key), decode(value));
                            });
  if (!walked) return std::unexpected(walked.error());
  return all;
}

}  // namespace bridge
