#include "bridge/app/command_line.h"

#include "bridge/core/version.h"

namespace bridge {
namespace {

constexpr std::string_view kUsage =
    "usage: tavrin [--help | --version]\n"
    "\n"
    "A Nostr relay that turns RSS, Atom and JSON Feed feeds into Nostr profiles. It takes no\n"
    "arguments: every setting comes from the environment (defaults in brackets):\n"
    "\n"
    "  HOST                         address to listen on [0.0.0.0]\n"
    "  PORT                         port to listen on, 0 to 65535; 0 picks a free one [7447]\n"
    "  SECRET                       the key every feed's key is derived from [required]\n"
    "  DB_PATH                      directory of the LMDB registry, created when missing [./db]\n"
    "  REGISTRY_URL                 postgresql:// URL: keep all state in PostgreSQL [unset]\n"
    "  REGISTRY_POOL                with REGISTRY_URL: connections to it at most, 4 to 1000 [8]\n"
    "  PUBLIC_URL                   the relay's public http(s) address [unset]\n"
    "  FEED_CACHE_ENTRIES           parsed feeds kept in memory [512]\n"
    "  FETCH_ADDRESSES              where feeds are fetched from: any or public [public]\n"
    "  MAX_CONNECTIONS              open WebSockets in all [3/4 of the descriptor limit - 256]\n"
    "  MAX_CONNECTIONS_PER_ADDRESS  open WebSockets of one client address; 0: no bound [256]\n"
    "  REGISTRATIONS_PER_MINUTE     registrations of one client address; 0: no budget [60]\n"
    "  TRUSTED_PROXIES              proxies whose X-Forwarded-For names the client [unset]\n"
    "  UPDATES                      once or live [once]\n"
    "  POLL_MIN                     live: shortest interval between two polls, s [300]\n"
    "  POLL_MAX                     live: longest interval between two polls, s [86400]\n"
    "  POLL_CONCURRENCY             live: feed downloads at once [32]\n"
    "  LEASE_SECONDS                live with REGISTRY_URL: the feed lease period [30]\n"
    "  EVENT_MODE                   classic or nip01 [classic]\n"
    "  PAGE                         the web page: classic or app [classic]\n"
    "  NOTE_LENGTH                  nip01: characters of text a note keeps [250]\n"
    "  ARTICLES                     nip01: items also as NIP-23 articles, on or off [off]\n"
    "  RELAY_NAME                   the NIP-11 name [quobin-feedwick]\n"
    "  RELAY_DESCRIPTION            the NIP-11 description [unset]\n"
    "  RELAY_PUBKEY                 the operator's key, hex or npub: the NIP-11 pubkey [unset]\n"
    "  RELAY_CONTACT                the NIP-11 contact, such as mailto:ops@relay.example [unset]\n"
    "  RELAY_ICON                   the NIP-11 icon: an http(s) URL of an image [unset]\n"
    "  ADMIN_PUBKEYS                keys (hex or npub) that may manage the relay (NIP-86) [unset]\n"
    "  PUBLISH_RELAYS               nip01: relays every feed is sent to (wss://a,wss://b) [unset]\n"
    "  PUBLISH_BACKFILL             newest notes a feed sends at registration [20]\n"
    "  PUBLISH_AUTH_KEY             private key answering NIP-42 challenges [derived from SECRET]\n"
    "  PUBLISH_QUEUE_BYTES          events held per target relay while it is away [16777216]\n"
    "  PUBLISH_RETRY_MAX            longest wait between attempts to reach one, seconds [300]\n"
    "  TZ                           the server's local zone [the system's]\n"
    "\n"
    "The README's settings table says more. A bad value ends start-up with exit status 1.\n";

}  // namespace

std::optional<CommandLineAnswer> answerCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string_view first = arguments.front();
  if (arguments.size() == 1 && (first == "--help" || first == "-h")) {
    return CommandLineAnswer{0, std::string(kUsage), ""};
  }
  if (arguments.size() == 1 && first == "--version") {
    return CommandLineAnswer{0, std::string("tavrin ") + kVersion + "\n", ""};
  }
  const std::string_view unknown =
      first == "--help" || first == "-h" || first == "--version" ? arguments[1] : first;
  return CommandLineAnswer{
      1, "", "tavrin: unknown argument \"" + std::string(unknown) + "\" (try --help)\n"};
}

}  // namespace bridge
