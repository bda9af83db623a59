#include "framework/nip11.h"

#include "nostr/json_writer.h"

namespace quobin {
namespace {

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  nostr::appendHtmlSafeString(out, name);
  out += ':';
  nostr::appendHtmlSafeString(out, value);
}

}  // namespace

std::string encodeInformationDocument(const RelayInformationDocument& document) {
  std::string out = "{";
  appendMember(out, "name", document.name);
  out += ',';
  appendMember(out, "description", document.description);
  out += ',';
  appendMember(out, "pubkey", document.pubkey);
  out += ',';
  appendMember(out, "contact", document.contact);
  out += ",\"supported_nips\":";
  if (!document.supported_nips) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < document.supported_nips->size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string((*document.supported_nips)[i]);
    }
    out += ']';
  }
  out += ',';
  appendMember(out, "software", document.software);
  out += ',';
  appendMember(out, "version", document.version);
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
    document = informationer->GetNIP11InformationDocument();
  }
  response.status = 200;
  response.body = encodeInformationDocument(document);
}

}  // namespace quobin
