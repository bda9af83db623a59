/*
 * Judges an upgrade request by its method and headers, then supplies what the answer needs.
 * checkHandshake comes first: a refusal it returns goes to writeRefusal, and without one the
 * request's key can go to acceptValue. Both the blank test and the hash trim the key, so they
 * agree on what the key is.
 */
#include "framework/websocket_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace quobin {
namespace {

// Strips only spaces and tabs, the optional whitespace of HTTP headers. The result is a view into
// the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F may be, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const char* reasonPhrase(int status) {
  return status == 405 ? "Method Not Allowed" : "Bad Request";
}

}  // namespace

// Compares whole list items: "keep-alive, Upgrade" contains "upgrade", but "upgrade2" does not
// match it.
bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token) {
  for (std::string_view value : request.HeaderValues(name)) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      if (equalsIgnoreCase(trim(item), token)) return true;
      // The last item has no comma. Without this break, npos + 1 would wrap to 0, remove nothing
      // and loop forever.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The order decides the status: a POST without the upgrade headers gets 400, and only one that has
// them gets 405.
std::optional<HandshakeRefusal> checkHandshake(const HttpRequest& request) {
  if (!headerHasToken(request, "Connection", "upgrade")) {
    return HandshakeRefusal{400, "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(request, "Upgrade", "websocket")) {
    return HandshakeRefusal{400, "'websocket' token not found in 'Upgrade' header"};
  }
  if (request.method != "GET") return HandshakeRefusal{405, "request method is not GET"};
  if (!headerHasToken(request, "Sec-Websocket-Version", "13")) {
    return HandshakeRefusal{400,
                            "websocket version 13 not found in 'Sec-Websocket-Version' header"};
  }
  // Any non-blank key passes, whatever its length, since acceptValue can hash any text.
  if (trim(request.Header("Sec-Websocket-Key")).empty()) {
    return HandshakeRefusal{400, "'Sec-WebSocket-Key' header is missing or blank"};
  }
  return std::nullopt;
}

void writeRefusal(const HandshakeRefusal& refusal, HttpResponse& response) {
  response.status = refusal.status;
  response.SetHeader("Sec-Websocket-Version", "13");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  // The body carries only the general phrase; the specific `reason` stays with the refusal for the
  // log.
  response.body = std::string(reasonPhrase(refusal.status)) + "\n";
}

std::string acceptValue(std::string_view key) {
  std::string input(trim(key));
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 writes four characters for every three bytes begun: 20 digest bytes give 28, plus one
  // for the NUL that EVP_EncodeBlock appends. The returned length leaves that NUL out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace quobin
