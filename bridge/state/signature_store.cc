#include "bridge/state/signature_store.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "nostr/sha256.h"
#include "nostr/text.h"

namespace bridge {

namespace {

constexpr std::string_view kSpace = "signatures";
constexpr size_t kHalf = 32;  // bytes of a key or an id
constexpr size_t kValueSize = sizeof(SignatureStore::KeyTag) + 64;
static_assert(kValueSize == 80 && 2 * kHalf == 64);
// Queued records beyond this are dropped: the store is a cache, and a writer that cannot keep
// up must not grow memory without bound.
constexpr size_t kMaxPendingRecords = size_t{1} << 20;
// Records per write transaction: a backlog is written in steps, so that neither the records
// made for the write nor the transaction's dirty pages grow with it.
constexpr size_t kRecordsPerWrite = 4096;
// Records read per step of the walk over one feed's signatures, beyond those to keep.
constexpr size_t kWalkSlack = 16;

// The bytes of exactly `bytes` bytes of hex; nullopt for any other text.
std::optional<std::string> decodeExact(std::string_view hex, size_t bytes) {
  if (hex.size() != 2 * bytes) return std::nullopt;
  auto decoded = nostr::hexDecode(hex);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::string> recordKey(std::string_view pubkeyHex, std::string_view idHex) {
  auto pubkey = decodeExact(pubkeyHex, kHalf);
  auto id = decodeExact(idHex, kHalf);
  if (!pubkey || !id) return std::nullopt;
  return *pubkey + *id;
}

std::string_view tagBytes(const SignatureStore::KeyTag& tag) {
  return {reinterpret_cast<const char*>(tag.data()), tag.size()};
}

}  // namespace

SignatureStore::KeyTag SignatureStore::TagOf(std::string_view privateKeyHex) {
  const nostr::Sha256Digest digest = nostr::sha256({"signature store key tag\n", privateKeyHex});
  KeyTag tag;
  std::memcpy(tag.data(), digest.data(), tag.size());
  return tag;
}

nostr::Result<std::unique_ptr<SignatureStore>> SignatureStore::Open(KeyValueStore& store) {
  auto space = store.Space(kSpace);
  if (!space) return std::unexpected(nostr::Error::Wrap("open signature store", space.error()));
  return std::make_unique<SignatureStore>(**space);
}

SignatureStore::SignatureStore(KeyValueSpace& space, std::chrono::milliseconds commitInterval)
    : space_(space),
      commitInterval_(commitInterval),
      writer_([this](std::stop_token stop) { writeLoop(stop); }) {}

SignatureStore::~SignatureStore() {
  Flush();
  writer_.request_stop();
  writer_.join();
}

std::optional<std::string> SignatureStore::Find(std::string_view pubkeyHex, std::string_view idHex,
                                                const KeyTag& tag) const {
  auto key = recordKey(pubkeyHex, idHex);
  if (!key) return std::nullopt;
  auto value = space_.Get(*key);
  if (!value || !*value || (*value)->size() != kValueSize) return std::nullopt;
  const std::string& stored = **value;
  if (std::string_view(stored).substr(0, tag.size()) != tagBytes(tag)) return std::nullopt;
  return nostr::hexEncode(std::string_view(stored).substr(tag.size()));
}

SignatureStore::Found SignatureStore::FindAll(std::string_view pubkeyHex,
                                              std::span<const std::string> idsHex,
                                              const KeyTag& tag) const {
  Found found{.sigs = std::vector<std::optional<std::string>>(idsHex.size())};
  auto prefix = decodeExact(pubkeyHex, kHalf);
  if (!prefix) return found;
  // The asked ids as bytes, sorted, each with its place in the answer.
  std::vector<std::pair<std::string, size_t>> wanted;
  wanted.reserve(idsHex.size());
  for (size_t i = 0; i < idsHex.size(); ++i) {
    if (auto id = decodeExact(idsHex[i], kHalf)) wanted.emplace_back(std::move(*id), i);
  }
  std::ranges::sort(wanted);
  walkAuthor(*prefix, idsHex.size() + kWalkSlack, [&](std::string_view id, std::string_view value) {
    auto at = std::ranges::lower_bound(wanted, id, {},
                                       [](const auto& w) -> std::string_view { return w.first; });
    if (at == wanted.end() || at->first != id) {
      found.others = true;
      return;
    }
    if (value.size() != kValueSize || value.substr(0, tag.size()) != tagBytes(tag)) return;
    const std::string sig = nostr::hexEncode(value.substr(tag.size()));
    for (; at != wanted.end() && at->first == id; ++at) found.sigs[at->second] = sig;
  });
  return found;
}

void SignatureStore::Put(const KeyTag& tag, std::vector<Entry> entries) {
  Op op;
  op.puts.reserve(entries.size());
  for (const Entry& entry : entries) {
    auto key = recordKey(entry.pubkey, entry.id);
    auto sig = decodeExact(entry.sig, 64);
    if (!key || !sig) continue;
    Packed& packed = op.puts.emplace_back();
    std::memcpy(packed.key.data(), key->data(), packed.key.size());
    std::memcpy(packed.value.data(), tag.data(), tag.size());
    std::memcpy(packed.value.data() + tag.size(), sig->data(), sig->size());
  }
  const size_t records = op.puts.size();
  if (records > 0) enqueue(std::move(op), records);
}

void SignatureStore::KeepOnly(std::string_view pubkeyHex, std::vector<std::string> keepIds) {
  enqueue(Op{.keepPubkey = std::string(pubkeyHex), .keepIds = std::move(keepIds)}, 0);
}

void SignatureStore::enqueue(Op op, size_t records) {
  bool first = false;
  {
    nostr::MutexLock lock(mu_);
    if (pendingRecords_ + records > kMaxPendingRecords) return;
    pendingRecords_ += records;
    first = pending_.empty();
    pending_.push_back(std::move(op));
    ++queued_;
  }
  // Only the first write of a group wakes the writer; it then waits out the interval by itself.
  if (first) wake_.notify_one();
}

void SignatureStore::Flush() {
  nostr::MutexLock lock(mu_);
  const uint64_t target = queued_;
  if (done_ >= target) return;
  flushTo_ = std::max(flushTo_, target);
  wake_.notify_one();
  written_.wait(mu_, [this, target]() REQUIRES(mu_) { return done_ >= target; });
}

void SignatureStore::writeLoop(std::stop_token stop) {
  for (;;) {
    std::deque<Op> ops;
    {
      nostr::MutexLock lock(mu_);
      // The destructor flushes before it asks the writer to stop, so nothing queued is lost.
      if (!wake_.wait(mu_, stop, [this]() REQUIRES(mu_) { return !pending_.empty(); })) return;
      // The group: whatever else is queued until the interval ends, or a Flush wants it now.
      (void)wake_.wait_until(mu_, stop, std::chrono::steady_clock::now() + commitInterval_,
                             [this]() REQUIRES(mu_) { return flushTo_ > done_; });
      ops.swap(pending_);
      pendingRecords_ = 0;
    }
    write(ops);
    nostr::MutexLock lock(mu_);
    done_ += ops.size();
    written_.notify_all();
  }
}

void SignatureStore::write(std::deque<Op>& ops) {
  std::vector<KeyValueSpace::Record> records;
  auto putRecords = [&] {
    if (!records.empty()) (void)space_.PutMany(records);
    records.clear();
  };
  for (const Op& op : ops) {
    if (!op.keepPubkey.empty()) {
      // Puts queued before the removal and not yet written are dropped from the batch rather
      // than written first, so that a batch is not cut (and synced) at every download.
      keepOnly(op, records);
      continue;
    }
    for (const Packed& packed : op.puts) {
      records.emplace_back(std::string(packed.key.data(), packed.key.size()),
                           std::string(packed.value.data(), packed.value.size()));
      if (records.size() == kRecordsPerWrite) putRecords();
    }
  }
  putRecords();
}

void SignatureStore::walkAuthor(
    const std::string& prefix, size_t page,
    const std::function<void(std::string_view id, std::string_view value)>& visit) const {
  std::string from = prefix;
  for (bool more = true; more;) {
    size_t seen = 0;
    std::string last;
    bool past = false;
    auto walked = space_.Walk(from, page, [&](std::string_view key, std::string_view value) {
      ++seen;
      last.assign(key);
      if (!key.starts_with(prefix)) {
        past = true;
        return;
      }
      if (key.size() == 2 * kHalf) visit(key.substr(kHalf), value);
    });
    more = walked && !past && seen == page;
    from = last + '\0';
  }
}

void SignatureStore::keepOnly(const Op& op, std::vector<KeyValueSpace::Record>& unwritten) {
  auto prefix = decodeExact(op.keepPubkey, kHalf);
  if (!prefix) return;
  std::unordered_set<std::string> keep;
  for (const std::string& id : op.keepIds) {
    if (auto bytes = decodeExact(id, kHalf)) keep.insert(std::move(*bytes));
  }
  auto stale = [&](std::string_view key) {
    return key.size() == 2 * kHalf && key.starts_with(*prefix) &&
           !keep.contains(std::string(key.substr(kHalf)));
  };
  std::erase_if(unwritten,
                [&](const KeyValueSpace::Record& record) { return stale(record.first); });
  std::vector<std::string> written;
  walkAuthor(*prefix, keep.size() + kWalkSlack, [&](std::string_view id, std::string_view) {
    std::string key = *prefix + std::string(id);
    if (stale(key)) written.push_back(std::move(key));
  });
  for (const std::string& key : written) (void)space_.Erase(key);
}

}  // namespace bridge
