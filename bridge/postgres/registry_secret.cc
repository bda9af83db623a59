#include "bridge/postgres/registry_secret.h"

#include <libpq-fe.h>

#include <algorithm>

#include "nostr/text.h"

namespace bridge {

namespace {

// Decodes what it can, unlike nostr::percentDecode: a password is hidden however malformed the
// URL that carries it.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && nostr::hexValue(text[i + 1]) >= 0 &&
        nostr::hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(nostr::hexValue(text[i + 1]) * 16 + nostr::hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The password libpq reads from `url`, if any.
std::string parsedPassword(std::string_view url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return {};
  std::string password;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr && std::string_view(option->keyword) == "password") {
      password = option->val;
    }
  }
  PQconninfoFree(options);
  return password;
}

// The length of the longest run from `text[at]` that occurs in a candidate; 0 below kSecretRun.
std::size_t secretRunAt(std::string_view text, std::size_t at,
                        const std::vector<std::string>& candidates) {
  std::size_t longest = 0;
  for (const std::string& candidate : candidates) {
    for (std::size_t length = std::min(candidate.size(), text.size() - at); length >= kSecretRun;
         --length) {
      if (length <= longest) break;
      if (candidate.find(text.substr(at, length)) != std::string::npos) {
        longest = length;
        break;
      }
    }
  }
  return longest;
}

}  // namespace

std::vector<std::string> registryPasswordCandidates(std::string_view url) {
  std::vector<std::string> candidates;
  const auto add = [&candidates](std::string candidate) {
    if (candidate.size() >= kSecretRun) candidates.push_back(std::move(candidate));
  };
  std::string_view rest = url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  const std::size_t at = rest.rfind('@');
  // Without an "@", "user:password/..." reads as "host:port/...": what stands for the port is
  // taken as a password unless it is a number.
  const std::string_view userinfo =
      at != std::string_view::npos ? rest.substr(0, at) : rest.substr(0, rest.find_first_of("/?"));
  if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    const std::string_view password = userinfo.substr(colon + 1);
    const bool port = at == std::string_view::npos &&
                      std::ranges::all_of(password, [](char c) { return c >= '0' && c <= '9'; });
    if (!port) {
      add(std::string(password));
      add(percentDecoded(password));
    }
  }
  add(parsedPassword(url));
  return candidates;
}

std::string withoutRegistrySecret(std::string_view text, std::string_view url) {
  const std::vector<std::string> candidates = registryPasswordCandidates(url);
  if (candidates.empty()) return std::string(text);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t run = secretRunAt(text, at, candidates); run > 0) {
      out += "***";
      at += run;
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace bridge
