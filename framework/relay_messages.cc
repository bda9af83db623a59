#include "framework/relay_messages.h"

#include "nostr/json_writer.h"

namespace quobin {

std::string eventMessageHead(std::string_view subscriptionId) {
  std::string out = "[\"EVENT\",";
  nostr::appendHtmlSafeString(out, subscriptionId);
  out += ',';
  return out;
}

namespace {

// About the size of an event's JSON, so that writing it needs one allocation, not several.
std::size_t encodedSizeHint(const nostr::Event& event) {
  // The extra eighth of the content leaves room for escapes: 800 bytes of content reserve 900. A
  // longer result is still correct, since the string then grows.
  std::size_t size = 128 + event.id.size() + event.pubkey.size() + event.sig.size() +
                     event.content.size() + event.content.size() / 8;
  for (const nostr::Tag& tag : event.tags) {
    for (const std::string& text : tag) size += text.size() + 4;
  }
  return size;
}

}  // namespace

std::string eventMessage(std::string_view subscriptionId, const nostr::Event& event,
                         nostr::EventStrings strings) {
  std::string out = eventMessageHead(subscriptionId);
  // reserve takes a total capacity, so the head already written has to be counted too.
  out.reserve(out.size() + encodedSizeHint(event) + 2);
  nostr::appendEncodedEvent(out, event, strings);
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

std::string closedMessage(std::string_view subscriptionId, std::string_view message) {
  std::string out = "[\"CLOSED\",";
  nostr::appendHtmlSafeString(out, subscriptionId);
  out += ',';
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
