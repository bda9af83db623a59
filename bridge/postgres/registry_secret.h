#pragma once
// Keeps REGISTRY_URL's password out of every message, however malformed the URL: an unescaped
// "@" or "/" in the password makes libpq (and any reader) take a part of it for the host, the
// port or the database, which its errors then quote. So every message that may quote a part of
// the URL is cleaned of each run of 4 or more characters that also occurs in the password, as
// any reading of the URL might find it. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// What may be the password of `url`: the text between the first ":" of the part after
// "scheme://" and its last "@" (an unescaped "@" or "/" in it included), percent-decoded too,
// and the password libpq reads from it (also from "?password=").
std::vector<std::string> registryPasswordCandidates(std::string_view url);

// `text` with every run of at least kSecretRun characters that occurs in a candidate password
// of `url` replaced by "***".
std::string withoutRegistrySecret(std::string_view text, std::string_view url);

inline constexpr std::size_t kSecretRun = 4;

}  // namespace bridge
