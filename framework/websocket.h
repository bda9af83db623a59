#pragma once
// One client connection as the rest of the framework and custom handlers write to it.
//
// Writes go into an ordered per-connection queue with one write in flight; WriteJSON and
// WriteMessage enqueue and return at once, so no caller (the fan-out under the registry lock
// included) ever waits on a slow peer. A connection whose queued bytes pass the bound is closed
// as a slow consumer. Safe to call from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"

namespace quobin {

class WebSocket {
 public:
  enum MessageType { kText = 1, kBinary = 2, kPing = 9, kPong = 10 };
  virtual ~WebSocket() = default;

  // Sends the compact JSON text `json` plus "\n" as one text message, with <, >, &, U+2028,
  // U+2029 written as \u escapes and invalid UTF-8 as \ufffd across the whole message.
  virtual nostr::Status WriteJSON(std::string_view json) = 0;
  // WriteJSON on each of `messages` in order, queued together: one hand-off to the writer for
  // the lot. Our own JSON is mostly in its sending form already, and is then sent as it is.
  // The first failure is returned; the messages after it are still tried.
  virtual nostr::Status WriteAllJSON(std::vector<std::string> messages) {
    nostr::Status result;
    for (const std::string& message : messages) {
      if (auto written = WriteJSON(message); !written && result) result = std::move(written);
    }
    return result;
  }
  // Sends one message of `type` with `payload` unchanged.
  virtual nostr::Status WriteMessage(MessageType type, std::string payload) = 0;
  // The same, sharing already escaped bytes (the fan-out serialises an event once).
  virtual nostr::Status WriteShared(std::shared_ptr<const std::string> message) = 0;
  // True once nothing written can reach the peer any more (it left, or was closed as a slow
  // consumer), so long work on its behalf may stop.
  virtual bool Closed() { return false; }
};

}  // namespace quobin
