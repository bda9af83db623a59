#include "bridge/state/moderation_store.h"

#include <algorithm>
#include <boost/url.hpp>
#include <limits>

#include "nostr/nip19.h"

namespace bridge {

namespace {

constexpr std::string_view kSpace = "moderation";
constexpr char kPrefixes[4] = {'p', 'e', 'a', 'h'};  // in the order of ModerationList

std::string keyOf(ModerationList list, std::string_view entry) {
  std::string key{kPrefixes[static_cast<std::size_t>(list)], '/'};
  key += entry;
  return key;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isHex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
           c == '[' || c == ']';
  });
}

}  // namespace

nostr::Result<std::string> normalEntry(ModerationList list, std::string_view text) {
  const std::string lower = lowerAscii(text);
  switch (list) {
    case ModerationList::kPubkeys:
      if (lower.starts_with("npub1")) {
        if (auto key = nostr::npubDecode(lower)) return *key;
      } else if (isHex64(lower)) {
        return lower;
      }
      return nostr::Fail("not a public key (64 hex digits or an npub)");
    case ModerationList::kEvents:
      if (lower.starts_with("note1")) {
        if (auto id = nostr::noteDecode(lower)) return *id;
      } else if (isHex64(lower)) {
        return lower;
      }
      return nostr::Fail("not an event id (64 hex digits or a note)");
    case ModerationList::kAddresses:
      if (auto range = quobin::parseAddressRange(text)) return range->Text();
      return nostr::Fail("not an IP address or CIDR range");
    case ModerationList::kHosts:
      if (isHostName(lower)) return lower;
      return nostr::Fail("not a host name");
  }
  return nostr::Fail("unknown list");
}

nostr::Result<std::unique_ptr<ModerationStore>> ModerationStore::Open(KeyValueStore& store) {
  auto space = store.Space(kSpace);
  if (!space) return std::unexpected(space.error());
  std::unique_ptr<ModerationStore> moderation(new ModerationStore(**space));
  if (auto read = moderation->Reload(); !read) return std::unexpected(read.error());
  return moderation;
}

nostr::Status ModerationStore::Reload() {
  std::function<void()> changed;
  {
    nostr::MutexLock lock(writeMutex_);
    auto lists = std::make_shared<Lists>();
    auto walked =
        space_.Walk("", std::numeric_limits<std::size_t>::max(),
                    [&lists](std::string_view key, std::string_view value) {
                      if (key.size() < 3 || key[1] != '/') return;
                      const auto* prefix = std::ranges::find(kPrefixes, key[0]);
                      if (prefix == std::end(kPrefixes)) return;
                      lists->entries[static_cast<std::size_t>(prefix - kPrefixes)].emplace(
                          key.substr(2), value);
                    });
    if (!walked) return walked;
    for (const auto& [text, reason] : lists->entries[indexOf(ModerationList::kAddresses)]) {
      if (auto range = quobin::parseAddressRange(text)) lists->ranges.push_back(*range);
    }
    changed = replaceLocked(std::move(lists));
  }
  if (changed) changed();
  return {};
}

nostr::Status ModerationStore::Add(ModerationList list, std::string_view entry,
                                   std::string_view reason) {
  std::function<void()> changed;
  {
    nostr::MutexLock lock(writeMutex_);
    if (auto put = space_.Put(keyOf(list, entry), reason); !put) return put;
    auto lists = std::make_shared<Lists>(*lists_.load());
    lists->entries[indexOf(list)].insert_or_assign(std::string(entry), std::string(reason));
    if (list == ModerationList::kAddresses) {
      if (auto range = quobin::parseAddressRange(entry)) lists->ranges.push_back(*range);
    }
    changed = replaceLocked(std::move(lists));
  }
  if (changed) changed();
  return {};
}

nostr::Status ModerationStore::Remove(ModerationList list, std::string_view entry) {
  std::function<void()> changed;
  {
    nostr::MutexLock lock(writeMutex_);
    if (auto erased = space_.Erase(keyOf(list, entry)); !erased) return erased;
    auto lists = std::make_shared<Lists>(*lists_.load());
    lists->entries[indexOf(list)].erase(std::string(entry));
    if (list == ModerationList::kAddresses) {
      std::erase_if(lists->ranges,
                    [entry](const quobin::AddressRange& range) { return range.Text() == entry; });
    }
    changed = replaceLocked(std::move(lists));
  }
  if (changed) changed();
  return {};
}

std::function<void()> ModerationStore::replaceLocked(std::shared_ptr<const Lists> lists) {
  const std::size_t addresses = indexOf(ModerationList::kAddresses);
  const auto before = lists_.load();
  const bool addressesChanged =
      before == nullptr || before->entries[addresses] != lists->entries[addresses];
  lists_.store(std::move(lists));
  return addressesChanged ? addressesChanged_ : nullptr;
}

void ModerationStore::WhenAddressesChange(std::function<void()> changed) {
  nostr::MutexLock lock(writeMutex_);
  addressesChanged_ = std::move(changed);
}

std::map<std::string, std::string> ModerationStore::Entries(ModerationList list) const {
  return lists()->entries[indexOf(list)];
}

bool ModerationStore::IsBannedPubkey(std::string_view pubkey) const {
  const auto& banned = lists()->entries[indexOf(ModerationList::kPubkeys)];
  return !banned.empty() && banned.contains(std::string(pubkey));
}

bool ModerationStore::IsBannedEvent(std::string_view id) const {
  const auto& banned = lists()->entries[indexOf(ModerationList::kEvents)];
  return !banned.empty() && banned.contains(std::string(id));
}

bool ModerationStore::IsBlockedAddress(std::string_view address) const {
  const auto snapshot = lists();
  return std::ranges::any_of(
      snapshot->ranges, [address](const quobin::AddressRange& range) { return range.Contains(address); });
}

bool ModerationStore::IsBlockedHost(std::string_view host) const {
  const auto snapshot = lists();
  const auto& blocked = snapshot->entries[indexOf(ModerationList::kHosts)];
  if (blocked.empty()) return false;
  std::string name = lowerAscii(host);
  while (true) {
    if (blocked.contains(name)) return true;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    name.erase(0, dot + 1);
  }
}

bool ModerationStore::IsBlockedUrl(std::string_view url) const {
  if (lists()->entries[indexOf(ModerationList::kHosts)].empty()) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string host(parsed->encoded_host());
  // An IPv6 literal is blocked in its bracketed form, as the URL writes it.
  if (parsed->host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  return !host.empty() && IsBlockedHost(host);
}

ModerationRefresher::ModerationRefresher(ModerationStore& store, std::chrono::milliseconds period)
    : store_(store), period_(period), wake_(mutex_), thread_([this] {
        nostr::MutexLock lock(mutex_);
        auto next = std::chrono::steady_clock::now() + period_;
        while (!stopping_) {
          if (wake_.WaitUntil(next) || stopping_) continue;
          // A failed read keeps the lists as they were; the next one tries again.
          (void)store_.Reload();
          next = std::chrono::steady_clock::now() + period_;
        }
      }) {}

ModerationRefresher::~ModerationRefresher() {
  {
    nostr::MutexLock lock(mutex_);
    stopping_ = true;
    wake_.SignalAll();
  }
  thread_.join();
}

}  // namespace bridge
