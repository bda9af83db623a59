#pragma once
// The NIP-05 addresses that profiles name: a feed's name at the relay's public host. Reads the
// names' store only; safe from any thread.

#include <string>
#include <string_view>

#include "bridge/core/public_url.h"
#include "bridge/state/nip05_names.h"

namespace bridge {

class Nip05Addresses {
 public:
  // `names` outlives the addresses; `domain` as nip05Domain gives it.
  Nip05Addresses(const FeedNames& names, std::string domain)
      : names_(names), domain_(std::move(domain)) {}

  // "name@domain" of the feed whose key is `pubkey`, or empty when it has no name yet.
  std::string Of(std::string_view pubkey) const;

 private:
  const FeedNames& names_;
  std::string domain_;
};

// The host (and port, when PUBLIC_URL names one) that NIP-05 clients ask for
// /.well-known/nostr.json, in lower case.
std::string nip05Domain(const PublicUrl& publicUrl);

}  // namespace bridge
