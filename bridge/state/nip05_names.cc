#include "bridge/state/nip05_names.h"

#include <boost/url.hpp>
#include <set>
#include <utility>
#include <vector>

#include "bridge/core/entity.h"

namespace bridge {

namespace {

constexpr char kSpace[] = "nip05_names";
constexpr size_t kMaxSlug = 40;

std::string nameKey(std::string_view name) { return "n/" + std::string(name); }
std::string pubkeyKey(std::string_view pubkey) { return "k/" + std::string(pubkey); }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `text` with runs of other characters as one "-", without "-" or "." at either end.
std::string squeeze(std::string_view text) {
  std::string out;
  for (char c : lower(text)) {
    if (isNameChar(c)) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '.')) out.pop_back();
  size_t start = 0;
  while (start < out.size() && (out[start] == '-' || out[start] == '.')) ++start;
  return out.substr(start);
}

}  // namespace

std::string nameSlugFromUrl(std::string_view url, NameCut cut) {
  std::string source(url);
  if (auto parsed = boost::urls::parse_uri(url); parsed && !parsed->encoded_host().empty()) {
    std::string host = lower(parsed->encoded_host());
    if (host.starts_with("www.")) host.erase(0, 4);
    source = host + "/" + std::string(parsed->encoded_path());
  }
  std::string slug = squeeze(source);
  if (slug.size() > kMaxSlug) {
    std::size_t end = kMaxSlug;
    if (cut == NameCut::kAtWord && slug[kMaxSlug] != '.' && slug[kMaxSlug] != '-') {
      const std::size_t boundary = slug.find_last_of(".-", kMaxSlug - 1);
      if (boundary != std::string::npos && boundary > kMaxSlug / 2) end = boundary;
    }
    slug = squeeze(slug.substr(0, end));
  }
  return slug.empty() ? "feed" : slug;
}

nostr::Result<std::unique_ptr<FeedNames>> FeedNames::Open(KeyValueStore& store, NameCut cut) {
  auto space = store.Space(kSpace);
  if (!space) return std::unexpected(space.error());
  return std::unique_ptr<FeedNames>(new FeedNames(**space, cut));
}

std::string FeedNames::freeName(std::string_view pubkey, std::string_view url,
                                const std::function<bool(const std::string&)>& taken) const {
  const std::string slug = nameSlugFromUrl(url, cut_);
  if (!taken(slug)) return slug;
  for (size_t digits = 4; digits < pubkey.size(); digits += 2) {
    std::string candidate = slug + "-" + std::string(pubkey.substr(0, digits));
    if (!taken(candidate)) return candidate;
  }
  return slug + "-" + std::string(pubkey);  // unique, since keys are
}

nostr::Result<std::string> FeedNames::Assign(std::string_view pubkey, std::string_view url) {
  nostr::MutexLock lock(assignMu_);
  if (auto name = NameOf(pubkey)) return *name;
  std::optional<nostr::Error> failure;
  std::string name = freeName(pubkey, url, [&](const std::string& candidate) {
    auto owner = space_.Get(nameKey(candidate));
    if (!owner) failure = owner.error();
    return !owner || owner->has_value();
  });
  if (failure) return std::unexpected(*failure);
  const KeyValueSpace::Record records[] = {{nameKey(name), std::string(pubkey)},
                                           {pubkeyKey(pubkey), name}};
  if (auto put = space_.PutMany(records); !put) return std::unexpected(put.error());
  return name;
}

nostr::Status FeedNames::AssignMissing(const FeedRegistry& registry) {
  std::vector<std::pair<std::string, std::string>> unnamed;  // pubkey, url
  auto walked = registry.Walk([&](std::string_view key, std::string_view value) {
    if (auto entity = decodeEntity(value)) unnamed.emplace_back(key, entity->URL);
  });
  if (!walked) return walked;
  nostr::MutexLock lock(assignMu_);
  std::set<std::string> pending;
  std::vector<KeyValueSpace::Record> records;
  for (const auto& [pubkey, url] : unnamed) {
    if (NameOf(pubkey)) continue;
    std::string name = freeName(pubkey, url, [&](const std::string& candidate) {
      auto owner = space_.Get(nameKey(candidate));
      return pending.contains(candidate) || !owner || owner->has_value();
    });
    pending.insert(name);
    records.push_back({nameKey(name), pubkey});
    records.push_back({pubkeyKey(pubkey), name});
  }
  if (records.empty()) return {};
  return space_.PutMany(records);
}

std::optional<std::string> FeedNames::NameOf(std::string_view pubkey) const {
  auto name = space_.Get(pubkeyKey(pubkey));
  if (!name) return std::nullopt;
  return *name;
}

std::optional<std::string> FeedNames::KeyOf(std::string_view name) const {
  auto pubkey = FindKeyOf(name);
  if (!pubkey) return std::nullopt;
  return *pubkey;
}

nostr::Result<std::optional<std::string>> FeedNames::FindKeyOf(std::string_view name) const {
  return space_.Get(nameKey(lower(name)));
}

nostr::Status FeedNames::Forget(std::string_view pubkey) {
  nostr::MutexLock lock(assignMu_);
  auto name = space_.Get(pubkeyKey(pubkey));
  if (!name) return std::unexpected(name.error());
  if (!*name) return {};
  if (auto erased = space_.Erase(nameKey(**name)); !erased) return erased;
  return space_.Erase(pubkeyKey(pubkey));
}

}  // namespace bridge
