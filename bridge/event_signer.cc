#include "bridge/event_signer.h"

#include <cstring>

#include "nostr/text.h"

namespace bridge {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly 2 * N hex digits; false for any other text.
template <size_t N>
bool decodeHex(std::string_view hex, std::array<unsigned char, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int high = hexDigit(hex[2 * i]);
    int low = hexDigit(hex[2 * i + 1]);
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
    std::lock_guard lock(shard.mu);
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
  std::lock_guard lock(shard.mu);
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

EventSigner::EventSigner(size_t cacheCapacity)
    : cache_(cacheCapacity > 0 ? std::make_unique<SignatureCache>(cacheCapacity) : nullptr) {}

void EventSigner::Sign(nostr::Event& event, std::string_view privateKeyHex) {
  if (cache_ == nullptr) {
    (void)nostr::signEvent(event, privateKeyHex);
    return;
  }
  std::string id = nostr::eventId(event);
  if (auto sig = cache_->Find(id, privateKeyHex)) {
    event.id = std::move(id);
    event.sig = std::move(*sig);
    return;
  }
  if (nostr::signEvent(event, privateKeyHex)) cache_->Insert(event.id, privateKeyHex, event.sig);
}

}  // namespace bridge
