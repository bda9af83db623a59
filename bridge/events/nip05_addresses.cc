#include "bridge/events/nip05_addresses.h"

#include <boost/url.hpp>

namespace bridge {

std::string Nip05Addresses::Of(std::string_view pubkey) const {
  auto name = names_.NameOf(pubkey);
  if (!name || name->empty()) return {};
  return *name + "@" + domain_;
}

std::string nip05Domain(const PublicUrl& publicUrl) {
  auto parsed = boost::urls::parse_uri(publicUrl.http);
  if (!parsed) return {};
  std::string domain(parsed->encoded_host_and_port());
  for (char& c : domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return domain;
}

}  // namespace bridge
