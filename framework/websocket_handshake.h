#pragma once
// The server side of the RFC 6455 opening handshake, without the socket: the checks a request
// must pass, the refusal answers, and the accept value. Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "framework/http.h"

namespace quobin {

struct HandshakeRefusal {
  int status;          // 400 or 405
  std::string reason;  // for the log line "failed to upgrade websocket: %v"
};

// The first failing check, in order: Connection token "upgrade", Upgrade token "websocket",
// method GET, Sec-Websocket-Version token "13", a non-blank Sec-Websocket-Key.
std::optional<HandshakeRefusal> checkHandshake(const HttpRequest& request);

// Status, reason phrase and newline as body, text/plain, nosniff, Sec-Websocket-Version 13.
void writeRefusal(const HandshakeRefusal& refusal, HttpResponse& response);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string acceptValue(std::string_view key);

// Whether some comma-separated token of some line of header `name` equals `token`, ignoring case.
bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token);

}  // namespace quobin
