#pragma once
// The relay information document (NIP-11): its JSON form, the default one, and the route.

#include <string>

#include "framework/http.h"
#include "framework/relay_contracts.h"

namespace quobin {

// The compact JSON of the document followed by a newline, strings escaped for HTML safety.
std::string encodeInformationDocument(const RelayInformationDocument& document);

// The default document of `relay`: its name, our description and software address, NIPs 9,
// 15 and 16, "~" for the unknown members.
RelayInformationDocument defaultInformationDocument(const std::string& name);

// The route handler for "/" with Accept "application/nostr+json". Reads nothing from the
// request; a relay that implements Informationer replaces the whole default document.
void handleNIP11(Relay& relay, const HttpRequest& request, HttpResponse& response);

}  // namespace quobin
