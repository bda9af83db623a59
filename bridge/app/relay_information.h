#pragma once
// The relay information document (NIP-11) the operator sets: RELAY_NAME, RELAY_DESCRIPTION,
// RELAY_PUBKEY, RELAY_CONTACT and RELAY_ICON, read with the other settings, and the document
// made from them. With none set and the classic event mode the document is the framework's
// default, byte for byte; otherwise it is a full one: what was set, the NIPs the relay speaks,
// its version and the limits it enforces. Plain values; safe from any thread.

#include <optional>
#include <string>

#include "bridge/core/event_policy.h"
#include "framework/relay_contracts.h"

namespace bridge {

struct RelayInformation {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> pubkey;  // 64 lowercase hex digits, also when given as an npub
  std::optional<std::string> contact;
  std::optional<std::string> icon;  // an http(s) URL
  bool AnySet() const { return name || description || pubkey || contact || icon; }
};

// The document of a relay named `relayName` whose events follow `events`.
quobin::RelayInformationDocument informationDocument(const RelayInformation& information,
                                                     const EventPolicy& events,
                                                     const std::string& relayName);

}  // namespace bridge
