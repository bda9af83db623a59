#pragma once
// The relay information document (NIP-11).

#include <optional>
#include <string>
#include <vector>

#include "framework/http.h"

namespace quobin {

struct RelayInformationDocument {
  std::string name;
  std::string description;
  std::string pubkey;
  std::string contact;
  std::optional<std::vector<int>> supported_nips;  // absent is written as null
  std::string software;
  std::string version;
};

// The compact JSON of the document followed by a newline, strings escaped for HTML safety.
std::string encodeInformationDocument(const RelayInformationDocument& document);

class Relay;

// The default document of `relay`: its name, our description and software address, NIPs 9,
// 15 and 16, "~" for the unknown members.
RelayInformationDocument defaultInformationDocument(const std::string& name);

// The route handler for "/" with Accept "application/nostr+json". Reads nothing from the
// request; a relay that implements Informationer replaces the whole default document.
void handleNIP11(Relay& relay, const HttpRequest& request, HttpResponse& response);

}  // namespace quobin
