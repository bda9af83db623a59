#include "bridge/events/event_signer.h"

#include <algorithm>
#include <cstring>

#include "bridge/state/signature_store.h"
#include "nostr/signing_key.h"
#include "nostr/text.h"

namespace bridge {

namespace {

// Decodes exactly 2 * N hex digits; false for any other text.
template <size_t N>
bool decodeHex(std::string_view hex, std::array<unsigned char, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int high = nostr::hexValue(hex[2 * i]);
    int low = nostr::hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// The id is a SHA-256 output, so its bytes are already well mixed; the key's bytes separate
// the same event signed under several keys.
uint64_t entryHash(const std::array<unsigned char, 32>& id,
                   const std::array<unsigned char, 32>& key) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, id.data(), sizeof a);
  std::memcpy(&b, key.data(), sizeof b);
  return a ^ (b * 0x9e3779b97f4a7c15ull);
}

// Below this many signatures per thread, a helper's wake-up costs more than it saves.
constexpr size_t kSignaturesPerHelper = 8;

}  // namespace

SignatureCache::SignatureCache(size_t capacity)
    : shardCapacity_((capacity + kShards - 1) / kShards) {}

std::optional<std::string> SignatureCache::Find(std::string_view idHex, std::string_view keyHex) {
  Bytes32 id;
  Bytes32 key;
  if (!decodeHex(idHex, id) || !decodeHex(keyHex, key)) return std::nullopt;
  const uint64_t hash = entryHash(id, key);
  Shard& shard = shards_[id[8] % kShards];
  std::array<unsigned char, 64> sig;
  {
    nostr::MutexLock lock(shard.mu);
    auto it = shard.index.find(hash);
    if (it == shard.index.end()) return std::nullopt;
    Slot& slot = shard.slots[it->second];
    if (slot.id != id || slot.key != key) return std::nullopt;
    slot.referenced = true;
    sig = slot.sig;
  }
  return nostr::hexEncode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

void SignatureCache::Insert(std::string_view idHex, std::string_view keyHex,
                            std::string_view sigHex) {
  Slot entry;
  if (!decodeHex(idHex, entry.id) || !decodeHex(keyHex, entry.key) ||
      !decodeHex(sigHex, entry.sig)) {
    return;
  }
  const uint64_t hash = entryHash(entry.id, entry.key);
  Shard& shard = shards_[entry.id[8] % kShards];
  nostr::MutexLock lock(shard.mu);
  if (auto it = shard.index.find(hash); it != shard.index.end()) {
    shard.slots[it->second] = entry;  // the same entry again, or a rare hash collision
    return;
  }
  if (shard.slots.size() < shardCapacity_) {
    shard.index.emplace(hash, static_cast<uint32_t>(shard.slots.size()));
    shard.slots.push_back(entry);
    return;
  }
  // Second chance: skip slots used since the hand last passed, clearing their mark.
  while (shard.slots[shard.hand].referenced) {
    shard.slots[shard.hand].referenced = false;
    shard.hand = (shard.hand + 1) % shard.slots.size();
  }
  Slot& victim = shard.slots[shard.hand];
  shard.index.erase(entryHash(victim.id, victim.key));
  shard.index.emplace(hash, static_cast<uint32_t>(shard.hand));
  victim = entry;
  shard.hand = (shard.hand + 1) % shard.slots.size();
}

EventSigner::EventSigner(size_t cacheCapacity, nostr::EventStrings strings,
                         quobin::WorkerPool* helpers, size_t helperThreads)
    : cache_(cacheCapacity > 0 ? std::make_unique<SignatureCache>(cacheCapacity) : nullptr),
      helpers_(helpers != nullptr && helperThreads > 0
                   ? std::make_unique<SigningHelpers>(*helpers, helperThreads)
                   : nullptr),
      strings_(strings) {}

EventSigner::~EventSigner() = default;

void EventSigner::UseStore(SignatureStore* store) {
  if (cache_ != nullptr) store_ = store;
}

void EventSigner::signWithCurve(std::span<nostr::Event> events,
                                std::span<const nostr::Sha256Digest> hashes,
                                std::span<const size_t> at, std::string_view privateKeyHex,
                                std::vector<char>& signedNow) {
  signedNow.assign(at.size(), 0);
  curveSignatures_.fetch_add(at.size(), std::memory_order_relaxed);
  // The caller's key pair, kept for its thread: the helpers only read it, while the caller
  // waits in Run.
  auto key = nostr::SigningKey::OfThread(privateKeyHex);
  if (!key) return;
  auto work = [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      signedNow[k] = (*key)->SignHashed(events[at[k]], hashes[at[k]]).has_value() ? 1 : 0;
    }
  };
  if (helpers_ == nullptr) {
    work(0, at.size());
  } else {
    helpers_->Run(at.size(), kSignaturesPerHelper, work);
  }
}

void EventSigner::Sign(nostr::Event& event, std::string_view privateKeyHex) {
  SignAll(std::span(&event, 1), privateKeyHex);
}

void EventSigner::SignAll(std::span<nostr::Event> events, std::string_view privateKeyHex) {
  signAll(events, privateKeyHex, store_);
}

void EventSigner::SignInMemory(nostr::Event& event, std::string_view privateKeyHex) {
  signAll(std::span(&event, 1), privateKeyHex, nullptr);
}

void EventSigner::signAll(std::span<nostr::Event> events, std::string_view privateKeyHex,
                          SignatureStore* store, bool* storeHoldsExactly) {
  if (storeHoldsExactly != nullptr) *storeHoldsExactly = false;
  // Each serialisation hashed once: the id to look up and the message to sign.
  std::vector<nostr::Sha256Digest> hashes;
  hashes.reserve(events.size());
  for (const nostr::Event& event : events) hashes.push_back(nostr::eventHash(event, strings_));
  std::vector<size_t> unsigned_;
  unsigned_.reserve(events.size());
  if (cache_ == nullptr) {
    for (size_t i = 0; i < events.size(); ++i) unsigned_.push_back(i);
  } else {
    std::vector<std::string> ids;
    ids.reserve(events.size());
    for (const nostr::Sha256Digest& hash : hashes)
      ids.push_back(nostr::hexEncode(nostr::asBytes(hash)));
    SignatureStore::Found found = known(events, ids, privateKeyHex, store);
    std::vector<std::optional<std::string>>& sigs = found.sigs;
    if (storeHoldsExactly != nullptr) {
      *storeHoldsExactly =
          store != nullptr && !found.others &&
          std::ranges::all_of(sigs, [](const auto& sig) { return sig.has_value(); });
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (!sigs[i]) {
        unsigned_.push_back(i);
        continue;
      }
      events[i].id = std::move(ids[i]);
      events[i].sig = std::move(*sigs[i]);
      reusedSignatures_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (unsigned_.empty()) return;
  std::vector<char> signedNow;
  signWithCurve(events, hashes, unsigned_, privateKeyHex, signedNow);
  if (cache_ == nullptr) return;
  std::vector<SignatureStore::Entry> made;
  for (size_t k = 0; k < unsigned_.size(); ++k) {
    if (!signedNow[k]) continue;
    const nostr::Event& event = events[unsigned_[k]];
    if (store != nullptr) {
      made.push_back({event.pubkey, event.id, event.sig});
    } else {
      cache_->Insert(event.id, privateKeyHex, event.sig);
    }
  }
  if (!made.empty()) store->Put(SignatureStore::TagOf(privateKeyHex), std::move(made));
}

SignatureStore::Found EventSigner::known(std::span<const nostr::Event> events,
                                         std::span<const std::string> ids,
                                         std::string_view privateKeyHex, SignatureStore* store) {
  SignatureStore::Found found{.sigs = std::vector<std::optional<std::string>>(events.size())};
  if (store == nullptr) {
    for (size_t i = 0; i < events.size(); ++i) found.sigs[i] = cache_->Find(ids[i], privateKeyHex);
    return found;
  }
  const SignatureStore::KeyTag tag = SignatureStore::TagOf(privateKeyHex);
  const bool oneAuthor = std::ranges::all_of(
      events, [&](const nostr::Event& event) { return event.pubkey == events.front().pubkey; });
  if (oneAuthor && !events.empty()) return store->FindAll(events.front().pubkey, ids, tag);
  for (size_t i = 0; i < events.size(); ++i) {
    found.sigs[i] = store->Find(events[i].pubkey, ids[i], tag);
  }
  found.others = true;  // not looked for
  return found;
}

void EventSigner::SignFeed(std::string_view pubkeyHex, std::span<nostr::Event> events,
                           std::string_view privateKeyHex) {
  bool storeHoldsExactly = false;
  signAll(events, privateKeyHex, store_, &storeHoldsExactly);
  if (store_ == nullptr || storeHoldsExactly) return;
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const nostr::Event& event : events) ids.push_back(event.id);
  store_->KeepOnly(pubkeyHex, std::move(ids));
}

}  // namespace bridge
