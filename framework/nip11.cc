#include "framework/nip11.h"

#include "nostr/json_writer.h"

namespace quobin {
namespace {

// Writes no comma: the caller places the separators between members.
void appendMember(std::string& out, std::string_view name, std::string_view value) {
  nostr::appendHtmlSafeString(out, name);
  out += ':';
  nostr::appendHtmlSafeString(out, value);
}

// A string member after others: skipped when empty and the document leaves such members out.
void appendLater(std::string& out, const RelayInformationDocument& document, std::string_view name,
                 std::string_view value) {
  if (document.omitEmpty && value.empty()) return;
  out += ',';
  appendMember(out, name, value);
}

void appendNips(std::string& out, const std::optional<std::vector<int>>& nips) {
  out += ",\"supported_nips\":";
  if (!nips) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < nips->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*nips)[i]);
  }
  out += ']';
}

void appendFlag(std::string& out, std::string_view name, bool value) {
  out += ',';
  nostr::appendHtmlSafeString(out, name);
  out += value ? ":true" : ":false";
}

void appendLimitation(std::string& out, const RelayLimitation& limitation) {
  out += ",\"limitation\":{";
  if (limitation.max_message_length != 0) {
    out += "\"max_message_length\":" + std::to_string(limitation.max_message_length) + ',';
  }
  out += "\"auth_required\":";
  out += limitation.auth_required ? "true" : "false";
  appendFlag(out, "payment_required", limitation.payment_required);
  appendFlag(out, "restricted_writes", limitation.restricted_writes);
  out += '}';
}

}  // namespace

std::string encodeInformationDocument(const RelayInformationDocument& document) {
  std::string out = "{";
  appendMember(out, "name", document.name);
  appendLater(out, document, "description", document.description);
  appendLater(out, document, "pubkey", document.pubkey);
  appendLater(out, document, "contact", document.contact);
  if (document.icon) appendLater(out, document, "icon", *document.icon);
  appendNips(out, document.supported_nips);
  appendLater(out, document, "software", document.software);
  appendLater(out, document, "version", document.version);
  if (document.limitation) appendLimitation(out, *document.limitation);
  out += "}\n";
  return out;
}

RelayInformationDocument defaultInformationDocument(const std::string& name) {
  return RelayInformationDocument{
      .name = name,
      .description = "relay powered by the quobin framework",
      .pubkey = "~",
      .contact = "~",
      .supported_nips = std::vector<int>{9, 15, 16},
      .software = "https://github.com/tavrin-relay/tavrin",
      .version = "~",
  };
}

void handleNIP11(Relay& relay, const HttpRequest&, HttpResponse& response) {
  response.SetHeader("Content-Type", "application/json");
  RelayInformationDocument document = defaultInformationDocument(relay.Name());
  if (auto* informationer = dynamic_cast<Informationer*>(&relay)) {
    // Nothing is merged: a string the relay leaves empty goes out as "", not as the default.
    document = informationer->GetNIP11InformationDocument();
  }
  response.status = 200;
  response.body = encodeInformationDocument(document);
}

}  // namespace quobin
