#include "framework/message_order.h"

#include <utility>

#include "nostr/json_reader.h"

namespace quobin {
namespace {

// Reads one JSON string at `at` (after white space); its raw text, or empty when there is none.
std::string_view rawString(std::string_view text, std::size_t& at) {
  at = text.find_first_not_of(" \t\n\r", at);
  if (at == std::string_view::npos || text[at] != '"') return {};
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      std::string_view raw = text.substr(at, i + 1 - at);
      at = i + 1;
      return raw;
    }
  }
  return {};
}

// Skips white space and `punctuation`; false when something else comes first.
bool skipPast(std::string_view text, std::size_t& at, char punctuation) {
  at = text.find_first_not_of(" \t\n\r", at);
  if (at == std::string_view::npos || text[at] != punctuation) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::string> orderedIdOf(std::string_view message) {
  std::size_t at = 0;
  if (!skipPast(message, at, '[')) return std::nullopt;
  std::optional<std::string> type = nostr::parseJsonString(rawString(message, at));
  if (!type || (*type != "REQ" && *type != "CLOSE")) return std::nullopt;
  if (!skipPast(message, at, ',')) return std::nullopt;
  std::optional<std::string> id = nostr::parseJsonString(rawString(message, at));
  if (!id || id->empty()) return std::nullopt;
  return id;
}

bool MessageOrder::Enter(const std::string& id, std::string& message) {
  if (holders_.load() == 0) return true;
  nostr::MutexLock lock(mutex_);
  auto entry = held_.find(id);
  if (entry == held_.end()) return true;
  entry->second.waiting.push_back(std::move(message));
  return false;
}

void MessageOrder::Hold(const std::string& id) {
  nostr::MutexLock lock(mutex_);
  ++held_[id].holders;
  holders_.fetch_add(1);
}

std::optional<std::string> MessageOrder::Done(const std::string& id) {
  nostr::MutexLock lock(mutex_);
  auto entry = held_.find(id);
  if (entry == held_.end()) return std::nullopt;
  Held& held = entry->second;
  if (--held.holders > 0) {
    holders_.fetch_sub(1);
    return std::nullopt;
  }
  if (held.waiting.empty()) {
    holders_.fetch_sub(1);
    held_.erase(entry);
    return std::nullopt;
  }
  std::string next = std::move(held.waiting.front());
  held.waiting.pop_front();
  held.holders = 1;
  return next;
}

void MessageOrder::Clear() {
  nostr::MutexLock lock(mutex_);
  held_.clear();
  holders_.store(0);
}

}  // namespace quobin
