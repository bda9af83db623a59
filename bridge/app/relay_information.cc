#include "bridge/app/relay_information.h"

#include "bridge/core/version.h"
#include "framework/nip11.h"
#include "framework/server.h"

namespace bridge {
namespace {

constexpr char kDescription[] = "RSS, Atom and JSON feeds as Nostr profiles";

// What the relay speaks: the protocol and its EOSE (1), NIP-05 names for every feed (5), this
// document (11), npub and nprofile forms in the JSON API (19); nip01 mode's notes carry proxy
// tags (48), and with ARTICLES its items are long-form articles too (23). No deletion (9) or
// expiration (40): the relay stores no event of anyone's.
std::vector<int> supportedNips(const EventPolicy& events) {
  if (events.mode != EventMode::kNip01) return {1, 5, 11, 19};
  if (events.article != nullptr) return {1, 5, 11, 19, 23, 48};
  return {1, 5, 11, 19, 48};
}

}  // namespace

quobin::RelayInformationDocument informationDocument(const RelayInformation& information,
                                                     const EventPolicy& events,
                                                     const std::string& relayName) {
  if (!information.AnySet() && events.mode == EventMode::kClassic) {
    return quobin::defaultInformationDocument(relayName);
  }
  return quobin::RelayInformationDocument{
      .name = information.name.value_or(relayName),
      .description = information.description.value_or(kDescription),
      .pubkey = information.pubkey.value_or(""),
      .contact = information.contact.value_or(""),
      .supported_nips = supportedNips(events),
      .software = quobin::defaultInformationDocument(relayName).software,
      .version = kVersion,
      .icon = information.icon,
      // The program serves with the framework's message bound; it accepts no event at all.
      .limitation =
          quobin::RelayLimitation{
              .max_message_length = quobin::ServerOptions{}.maxMessageBytes,
              .restricted_writes = true,
          },
      .omitEmpty = true,
  };
}

}  // namespace bridge
