#include "bridge/web/nip98_auth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "nostr/event.h"
#include "nostr/nip19.h"
#include "nostr/text.h"

namespace bridge {

namespace {

constexpr std::string_view kScheme = "Nostr ";
// An authorisation event is small; anything far larger is not one.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxTokenBytes) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with('=')) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// The first value of the tag `name`, or nullopt.
std::optional<std::string_view> tagValue(const nostr::Event& event, std::string_view name) {
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name) return tag[1];
  }
  return std::nullopt;
}

}  // namespace

nostr::Result<AdminKeys> parseAdminKeys(std::string_view text) {
  AdminKeys keys;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    if (entry.empty()) return nostr::Fail("ADMIN_PUBKEYS has an empty entry");
    std::string key = lowerAscii(entry);
    if (key.starts_with("npub1")) {
      auto decoded = nostr::npubDecode(key);
      if (!decoded) {
        return nostr::Fail("ADMIN_PUBKEYS: \"" + std::string(entry) + "\" is not a valid npub");
      }
      key = *decoded;
    } else if (!isLowerHex64(key)) {
      return nostr::Fail("ADMIN_PUBKEYS: \"" + std::string(entry) +
                         "\" is neither 64 hex digits nor an npub");
    }
    keys.insert(std::move(key));
    if (comma == std::string_view::npos) return keys;
    text.remove_prefix(comma + 1);
  }
}

nostr::Result<Nip98Grant> checkNip98Grant(const AuthorisedRequest& request,
                                          const AdminKeys& admins) {
  const std::string_view header = trim(request.authorization);
  if (header.empty()) return nostr::Fail("missing Authorization header");
  if (header.size() <= kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), header.begin(),
                  [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
    return nostr::Fail("Authorization is not of the Nostr scheme");
  }
  const auto json = base64Decode(trim(header.substr(kScheme.size())));
  if (!json) return nostr::Fail("Authorization is not base64");
  auto event = nostr::decodeEvent(*json);
  if (!event) return nostr::Fail("Authorization is not an event");
  if (event->kind != kNip98Kind) return nostr::Fail("authorisation event is not of kind 27235");
  const int64_t created = event->created_at.Unix();
  if (created < request.now - kNip98Window || created > request.now + kNip98Window) {
    return nostr::Fail("authorisation event is not from the last minute");
  }
  const auto url = tagValue(*event, "u");
  if (!url || std::ranges::find(request.urls, *url) == request.urls.end()) {
    return nostr::Fail("authorisation event's u tag is not this URL");
  }
  const auto method = tagValue(*event, "method");
  if (!method || *method != request.method) {
    return nostr::Fail("authorisation event's method tag is not " + std::string(request.method));
  }
  const auto payload = tagValue(*event, "payload");
  if (!request.body.empty() || payload) {
    const std::string expected = nostr::hexEncode(nostr::asBytes(nostr::sha256(request.body)));
    if (!payload || lowerAscii(*payload) != expected) {
      return nostr::Fail("authorisation event's payload tag is not the body's SHA-256");
    }
  }
  if (event->id != nostr::eventId(*event, nostr::EventStrings::kNip01)) {
    return nostr::Fail("authorisation event's id is wrong");
  }
  auto valid = nostr::verifySignature(*event, nostr::EventStrings::kNip01);
  if (!valid || !*valid) return nostr::Fail("authorisation event's signature is not valid");
  if (!admins.contains(event->pubkey)) return nostr::Fail("authorisation key is not an admin");
  return Nip98Grant{
      .pubkey = event->pubkey, .id = event->id, .sig = event->sig, .createdAt = created};
}

nostr::Result<std::string> checkNip98(const AuthorisedRequest& request, const AdminKeys& admins) {
  auto grant = checkNip98Grant(request, admins);
  if (!grant) return std::unexpected(grant.error());
  return std::move(grant->pubkey);
}

}  // namespace bridge
