#include "bridge/event_signer.h"

#include <functional>

namespace bridge {

SignatureCache::SignatureCache(size_t capacity)
    : shardCapacity_((capacity + kShards - 1) / kShards) {}

std::string SignatureCache::cacheKey(std::string_view id, std::string_view key) {
  std::string out;
  out.reserve(id.size() + 1 + key.size());
  out += id;
  out += ':';
  out += key;
  return out;
}

SignatureCache::Shard& SignatureCache::shardFor(const std::string& cacheKey) {
  return shards_[std::hash<std::string>{}(cacheKey) % kShards];
}

std::optional<std::string> SignatureCache::Find(std::string_view id, std::string_view key) {
  std::string k = cacheKey(id, key);
  Shard& shard = shardFor(k);
  std::lock_guard lock(shard.mu);
  auto it = shard.index.find(k);
  if (it == shard.index.end()) return std::nullopt;
  Slot& slot = shard.slots[it->second];
  slot.referenced = true;
  return slot.sig;
}

void SignatureCache::Insert(std::string_view id, std::string_view key, std::string sig) {
  std::string k = cacheKey(id, key);
  Shard& shard = shardFor(k);
  std::lock_guard lock(shard.mu);
  if (shard.index.contains(k)) return;  // deterministic: the stored signature is the same
  if (shard.slots.size() < shardCapacity_) {
    shard.index.emplace(k, shard.slots.size());
    shard.slots.push_back(Slot{std::move(k), std::move(sig), false});
    return;
  }
  // Second chance: skip slots used since the hand last passed, clearing their mark.
  while (shard.slots[shard.hand].referenced) {
    shard.slots[shard.hand].referenced = false;
    shard.hand = (shard.hand + 1) % shard.slots.size();
  }
  Slot& victim = shard.slots[shard.hand];
  shard.index.erase(victim.cacheKey);
  shard.index.emplace(k, shard.hand);
  victim = Slot{std::move(k), std::move(sig), false};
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
