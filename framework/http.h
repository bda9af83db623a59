#pragma once
// Plain HTTP request and response values, so relays add routes without seeing Beast.
// Handlers run on the framework's worker pools, so they may block (a registration that fetches
// a feed), unless their route is RouteWork::kInline. A request and its response belong to one
// handler call.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quobin {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // request target as sent: path and query, still escaped
  std::string path;     // unescaped path
  std::string query;    // raw query string without "?"
  HttpHeaders headers;  // in arrival order; one entry per header line
  std::string body;
  // The peer's IP address, and the address the per-address bounds count this request by: the
  // peer's, or the forwarded one when the peer is a trusted proxy (client_address.h).
  std::string peerAddress;
  std::string clientAddress;

  // Every value of the header `name` (compared without regard to case), one per header line.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The first value of `name`, or "".
  std::string_view Header(std::string_view name) const;
};

// A body made while it is written, for answers too large to hold whole. Each call appends the
// next block to `block` (handed over empty) and returns whether more blocks follow; empty blocks
// are skipped. The framework calls it again only once the previous block was written to the
// socket, so a slow reader holds the server to a block or two; the calls run one after another
// on the worker pool, like the handler, and stop when the connection fails or its write limit
// passes (the limit counts the time the peer takes to accept the blocks, not the time spent
// making them).
using HttpBodyProducer = std::function<bool(std::string& block)>;

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body comes from it and `body` is not written: with chunked transfer coding
  // for HTTP/1.1, up to the end of the connection for HTTP/1.0. A HEAD answer runs it to the
  // end to send the Content-Length that the whole body would have.
  HttpBodyProducer bodyProducer;
  // Set only by the framework's WebSocket endpoint once the handshake checks passed: the HTTP
  // layer then switches the connection to WebSocket instead of writing this response.
  bool switchToWebSocket = false;

  // Replaces every value of `name` by `value`.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
};

// The first address in X-Forwarded-For without the spaces around it, or "": the client as the
// proxy in front of us saw it.
std::string firstForwardedFor(const HttpRequest& request);

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace quobin
