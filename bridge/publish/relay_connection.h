#pragma once
// One WebSocket connection to a relay the feeds are published to, as the publishing loop uses
// it: open, send a text message, wait a bounded time for the next one, close. The real one is
// websocket_client.h; tests hand in fakes. Used from one thread at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bridge/publish/relay_url.h"
#include "nostr/error.h"

namespace bridge {

class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  // Sends one text message; an error when the connection is gone.
  virtual nostr::Status Send(std::string_view text) = 0;
  // The next message the relay sent, waiting at most `wait`; nullopt when none came in time, an
  // error when the connection is gone.
  virtual nostr::Result<std::optional<std::string>> Receive(std::chrono::milliseconds wait) = 0;
};

// Opens a connection to `url`, or says why it could not. Once `stop` is requested, opening and
// every wait of the connection end within moments (with an error), so that a target's thread
// can be joined at the clean stop.
class RelayDialer {
 public:
  virtual ~RelayDialer() = default;
  virtual nostr::Result<std::unique_ptr<RelayConnection>> Open(const RelayUrl& url,
                                                               std::stop_token stop) = 0;
};

}  // namespace bridge
