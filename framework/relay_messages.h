#pragma once
// The compact JSON of the relay-to-client messages (EVENT, EOSE, OK, NOTICE, CLOSED), written
// straight into one string. WebSocket::WriteJSON escapes the whole message further when it sends
// it. Stateless; safe from any thread.

#include <string>
#include <string_view>

#include "nostr/event.h"

namespace quobin {

// The machine-readable prefixes of a refusing OK message: the relay failed ("error: "), the
// event is malformed ("invalid: "), or the relay will not take it ("blocked: ").
inline constexpr std::string_view kErrorPrefix = "error: ";
inline constexpr std::string_view kInvalidPrefix = "invalid: ";
inline constexpr std::string_view kBlockedPrefix = "blocked: ";

std::string eventMessage(std::string_view subscriptionId, const nostr::Event& event,
                         nostr::EventStrings strings);
std::string eoseMessage(std::string_view subscriptionId);
std::string okMessage(std::string_view eventId, bool accepted, std::string_view message);
std::string noticeMessage(std::string_view text);
// ["CLOSED",<id>,<message>]: the relay ends or refuses the subscription `subscriptionId`.
std::string closedMessage(std::string_view subscriptionId, std::string_view message);

// `["EVENT",<id>,` : what precedes a shared event JSON in a fan-out message.
std::string eventMessageHead(std::string_view subscriptionId);

}  // namespace quobin
