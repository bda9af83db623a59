#pragma once
// The outgoing WebSocket client of publishing (Boost.Beast over its own io_context): ws and
// wss, every address it resolves checked by the fetch guard before it connects, each step
// bounded in time. A connection keeps one read outstanding and runs its io_context only inside
// Send and Receive, on the calling thread, so it holds no thread of its own.

#include <chrono>
#include <memory>

#include "bridge/publish/relay_connection.h"
#include "feeds/fetch_addresses.h"

namespace bridge {

class WebSocketDialer final : public RelayDialer {
 public:
  // `check` is the fetch guard's (addressCheckFor FETCH_ADDRESSES); `timeout` bounds opening
  // (lookup, connect, TLS and the handshake together) and each write.
  explicit WebSocketDialer(feeds::AddressCheck check,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : check_(std::move(check)), timeout_(timeout) {}

  nostr::Result<std::unique_ptr<RelayConnection>> Open(const RelayUrl& url,
                                                       std::stop_token stop) override;

 private:
  feeds::AddressCheck check_;
  std::chrono::milliseconds timeout_;
};

}  // namespace bridge
