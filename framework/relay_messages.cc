#include "framework/relay_messages.h"

#include "nostr/json_writer.h"

namespace quobin {

std::string eventMessageHead(std::string_view subscriptionId) {
  std::string out = "[\"EVENT\",";
  nostr::appendHtmlSafeString(out, subscriptionId);
  out += ',';
  return out;
}

std::string eventMessage(std::string_view subscriptionId, const nostr::Event& event) {
  std::string out = eventMessageHead(subscriptionId);
  nostr::appendEncodedEvent(out, event);
  out += ']';
  return out;
}

std::string eoseMessage(std::string_view subscriptionId) {
  std::string out = "[\"EOSE\",";
  nostr::appendHtmlSafeString(out, subscriptionId);
  out += ']';
  return out;
}

std::string okMessage(std::string_view eventId, bool accepted, std::string_view message) {
  std::string out = "[\"OK\",";
  nostr::appendHtmlSafeString(out, eventId);
  out += accepted ? ",true," : ",false,";
  nostr::appendHtmlSafeString(out, message);
  out += ']';
  return out;
}

std::string noticeMessage(std::string_view text) {
  std::string out = "[\"NOTICE\",";
  nostr::appendHtmlSafeString(out, text);
  out += ']';
  return out;
}

}  // namespace quobin
