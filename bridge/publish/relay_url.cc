#include "bridge/publish/relay_url.h"

#include <algorithm>
#include <charconv>

namespace bridge {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value > 0 && value <= 65535;
}

nostr::Error bad(std::string_view text, const std::string& why) {
  return nostr::Error::New("\"" + std::string(text) + "\" is not a relay URL: " + std::string(why));
}

}  // namespace

nostr::Result<RelayUrl> parseRelayUrl(std::string_view text) {
  if (text.size() > kMaxRelayUrlBytes) {
    return std::unexpected(
        bad(text.substr(0, 64), "longer than " + std::to_string(kMaxRelayUrlBytes) + " bytes"));
  }
  RelayUrl url{.text = std::string(text)};
  std::string_view rest = text;
  if (rest.starts_with("wss://")) {
    url.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return std::unexpected(bad(text, "it must begin with ws:// or wss://"));
  }
  if (rest.find('#') != std::string_view::npos) return std::unexpected(bad(text, "a fragment"));
  const std::size_t pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  url.target = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
  if (url.target.front() == '?') url.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(bad(text, "user information"));
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad(text, "an unclosed ["));
    url.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(bad(text, "text after the address"));
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::unexpected(bad(text, "no host"));
  if (url.host.find_first_of(" \t[]") != std::string::npos) {
    return std::unexpected(bad(text, "a bad host"));
  }
  if (authority.find(':') != std::string_view::npos && !authority.starts_with('[') &&
      std::ranges::count(authority, ':') > 1) {
    return std::unexpected(bad(text, "an IPv6 address must stand in brackets"));
  }
  if (port.empty() && authority.ends_with(':')) return std::unexpected(bad(text, "an empty port"));
  if (!port.empty() && !validPort(port)) return std::unexpected(bad(text, "a bad port"));
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  return url;
}

nostr::Result<std::vector<RelayUrl>> parseRelayUrls(std::string_view text) {
  std::vector<RelayUrl> urls;
  if (trimmed(text).empty()) return urls;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view one = trimmed(text.substr(0, comma));
    auto url = parseRelayUrl(one);
    if (!url) return std::unexpected(url.error());
    if (std::ranges::any_of(urls, [&](const RelayUrl& seen) { return seen.text == url->text; })) {
      return std::unexpected(nostr::Error::New("\"" + url->text + "\" is listed twice"));
    }
    urls.push_back(std::move(*url));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return urls;
}

}  // namespace bridge
