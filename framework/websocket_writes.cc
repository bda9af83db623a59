// The connection's writing surface: each kind of outgoing message made into queue items. The
// socket side, which takes them off the queue, is in websocket_connection.cc.
#include "framework/websocket_connection.h"
#include "nostr/json_writer.h"

namespace quobin {

nostr::Status WebSocketConnection::WriteJSON(std::string_view json) {
  std::string text;
  // Enough for text that needs no escaping plus the newline; escapes make the string grow beyond
  // it.
  text.reserve(json.size() + 1);
  nostr::appendMessageEscaped(text, json);
  text += '\n';
  return push(Outgoing{.head = std::move(text)}, Writer::kHere);
}

// The whole batch goes to push in one call, in the order of `messages`, and a single Status
// answers for all of it.
nostr::Status WebSocketConnection::WriteAllJSON(std::vector<std::string> messages) {
  std::vector<Outgoing> items(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string& json = messages[i];
    if (nostr::isMessageEscaped(json)) {
      items[i].head = std::move(json);  // already in its sending form: no second pass, no copy
    } else {
      items[i].head.reserve(json.size() + 1);
      nostr::appendMessageEscaped(items[i].head, json);
    }
    // Applies to both branches, so each message ends in a newline just as in WriteJSON.
    items[i].head += '\n';
  }
  return push(std::span(items), Writer::kHere);
}

// The payload is queued as given, without escaping or an added newline. Both checks come before
// push, so a refused message leaves nothing in the queue. Control payloads stop at 125 bytes
// because the protocol allows them no extended length.
nostr::Status WebSocketConnection::WriteMessage(MessageType type, std::string payload) {
  bool control = type == kPing || type == kPong;
  if (control && payload.size() > 125) return nostr::Fail("websocket: invalid control frame");
  if (!control && type != kText && type != kBinary) {
    return nostr::Fail("websocket: bad message type");
  }
  return push(Outgoing{.opcode = static_cast<uint8_t>(type), .head = std::move(payload)},
              Writer::kHere);
}

bool WebSocketConnection::Closed() { return sendQueue_.Closed(); }

// The item holds a reference to the text, not a copy, so one string can wait in many queues.
nostr::Status WebSocketConnection::WriteShared(std::shared_ptr<const std::string> message) {
  return push(Outgoing{.shared = std::move(message)}, Writer::kIoThreads);
}

// `head` belongs to this item alone while `event` may be shared with others; eventTail sets the
// pair apart from a WriteShared item.
nostr::Status WebSocketConnection::WriteEventShared(std::string head,
                                                    std::shared_ptr<const std::string> event) {
  return push(Outgoing{.head = std::move(head), .shared = std::move(event), .eventTail = true},
              Writer::kIoThreads);
}

}  // namespace quobin
