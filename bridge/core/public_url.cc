#include "bridge/core/public_url.h"

#include <boost/url.hpp>

namespace bridge {

nostr::Result<PublicUrl> parsePublicUrl(std::string_view text) {
  const auto fail = [&text] {
    return nostr::Fail(
        "PUBLIC_URL must be an http:// or https:// address such as "
        "https://relay.example.com, not \"" +
        std::string(text) + "\"");
  };
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return fail();
  const auto scheme = url->scheme_id();
  if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
      url->encoded_host().empty() || url->has_userinfo() || url->has_query() ||
      url->has_fragment()) {
    return fail();
  }
  // Hosts compare without case; lower case keeps the relay hint stable.
  std::string rest(url->encoded_host_and_port());
  for (char& c : rest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  rest += url->encoded_path();
  while (rest.ends_with('/')) rest.pop_back();
  const bool tls = scheme == boost::urls::scheme::https;
  return PublicUrl{(tls ? "https://" : "http://") + rest, (tls ? "wss://" : "ws://") + rest};
}

ServedAddresses servedAddresses(const std::optional<PublicUrl>& publicUrl,
                                std::string_view listenAddr) {
  if (publicUrl) return {publicUrl->http + "/", publicUrl->ws + "/"};
  std::string hostPort(listenAddr);
  const size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos) {
    const std::string_view host = std::string_view(hostPort).substr(0, colon);
    if (host == "0.0.0.0" || host == "[::]" || host.empty()) {
      hostPort = "localhost" + hostPort.substr(colon);
    }
  }
  return {"http://" + hostPort + "/", "ws://" + hostPort + "/"};
}

}  // namespace bridge
