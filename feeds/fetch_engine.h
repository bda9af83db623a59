#pragma once
// The process's one downloader: every HTTP transfer (feeds, discovery, OPML imports, polls, hub
// requests) runs on one event thread over libcurl's multi interface, so a download in flight
// costs a socket and some memory, never a thread. Clients (CurlFetcher) give each transfer
// their own FetchOptions; the engine adds the bounds that protect the process as a whole:
// connections in all, transfers in progress per connected address (whatever names lead there)
// and per host name, and name lookups in progress (libcurl's resolver runs each on a thread of
// its own). A transfer over a bound is not failed: it waits, in order, and its deadline keeps
// counting from its start. Connections are kept alive and reused by later transfers, and the
// name cache is shared by all of them.
//
// Start is safe from any thread, the engine's own included (a completion callback may start
// the next transfer). Completion callbacks run on the engine thread, one at a time: they must
// be short and must never wait for another transfer (hand the work on instead). Cancel
// returns at once; the callback then runs on the engine thread with "cancelled" (or with the
// result, when it was already on its way). Stop, or the destructor, ends every transfer still
// in flight, each callback running with an error, and joins the thread: what the callbacks
// touch must live until then.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feeds/fetch_addresses.h"
#include "feeds/http_fetcher.h"
#include "feeds/pending_call.h"

namespace feeds {

// What one client asks of each of its transfers.
struct FetchOptions {
  std::optional<std::string> userAgent;  // nullopt: libcurl sends none of its own
  long maxRedirects = 10;
  // The whole transfer, from its start to its last byte, redirects and waits for a place
  // included; a body that trickles cannot stretch it. 0: no overall limit.
  std::chrono::milliseconds totalTimeout{0};
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's default
  std::size_t maxBodyBytes = 0;                 // 0: unlimited
  // Abort a transfer that moves fewer than this many bytes per second for `lowSpeedTime`.
  long lowSpeedLimit = 0;
  std::chrono::seconds lowSpeedTime{0};
  // Where connections may go, asked for every address that a connection is about to be opened
  // to, redirects included; empty: anywhere. When set, the proxy variables are ignored, since a
  // proxy would resolve the host where no check can see it.
  AddressCheck allowAddress;
};

// The bounds the engine keeps over all its transfers.
struct EngineLimits {
  // Open connections, busy and idle; more transfers wait for one to close. Each is a
  // descriptor, so the program sets it from its descriptor limit. Idle ones are kept for reuse,
  // two minutes at most.
  std::size_t maxConnections = 16384;
  // Transfers in progress on connections to one resolved address; redirect hops move the count.
  // Generous: feeds of one hosting service share its addresses, and a stalling server's
  // transfers end at their deadline; the bound keeps one address from taking every connection.
  std::size_t maxPerAddress = 64;
  // Connections to one host name and port (libcurl queues the transfers beyond it).
  std::size_t maxPerHost = 32;
  // Transfers between their start and their first connection, for names that need a lookup.
  std::size_t maxLookups = 16;
};

// One transfer: a GET, or a POST of a form (never redirected) when `form` is set.
struct TransferRequest {
  std::string url;
  std::vector<std::string> headers;  // extra request header lines, "Name: value"
  std::optional<std::string> form;   // sent as application/x-www-form-urlencoded
  std::shared_ptr<const FetchOptions> options;
};

class FetchEngine {
 public:
  explicit FetchEngine(EngineLimits limits = {});
  ~FetchEngine();
  FetchEngine(const FetchEngine&) = delete;
  FetchEngine& operator=(const FetchEngine&) = delete;

  // Starts `request`; `done` runs once on the engine thread with the response (any status) or
  // the transfer's error, the texts of libcurl and of the options' limits; "cancelled" when
  // the handle was cancelled first. After the engine began to stop, `done` runs at once here
  // with an error and the handle is null.
  PendingHandle Start(TransferRequest request, FetchDone done);

  // Ends every transfer in flight, each callback running with an error, and joins the thread;
  // later Starts answer at once. For a program that ends: what the callbacks touch must still
  // live. The destructor stops too. Not from the engine's thread.
  void Stop();

  // Whether the calling thread is the engine's (where waiting for a transfer would never end).
  bool OnEngineThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace feeds
