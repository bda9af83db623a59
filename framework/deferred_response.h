#pragma once
// Handlers that answer later (Router::HandleDeferred): the handler starts what its answer waits
// for (a download, say) and returns; whoever finishes that work answers through the handler's
// HttpResponder, from any thread. Meanwhile the connection waits without holding a thread, and
// watches its client: once the client is gone, the responder says so and runs the cancel it
// was given, and nothing more is written.

#include <functional>
#include <memory>

#include "framework/http.h"

namespace quobin {

// A handle on one request's answer. Copies share it; the first Answer counts, later ones do
// nothing. When the last copy goes without an answer, the request is answered 500 and an
// internal error is logged, so a lost callback never leaves a client waiting. Safe from any
// thread, but Response() is one value: fill it from one thread at a time, as the steps of one
// answer follow each other.
class HttpResponder {
 public:
  // The framework's side of the answer (deferred_exchange.h).
  class Exchange;

  // `prepared`: what the answer starts from (the CORS layer's headers).
  HttpResponder(std::shared_ptr<Exchange> exchange, HttpResponse prepared);

  // The answer being made; Answer sends it.
  HttpResponse& Response() const;
  void Answer() const;
  // Whether the client went away before the answer.
  bool Gone() const;
  // `cancel` runs once when the client goes away before the answer: at once when it has gone
  // already, never after the answer. Keep it short (it runs on an I/O thread): cancel work.
  // A later call replaces an earlier cancel not yet run.
  void OnGone(std::function<void()> cancel) const;
  // Runs `task` on the worker pool of handlers that may block, for the blocking steps of the
  // answer (a database write) that must not run on the thread that finished a download. What
  // it throws is logged as an internal error and answers 500.
  void Post(std::move_only_function<void()> task) const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
};

// The request is valid until the handler returns: copy what the answer needs later.
using DeferredHttpHandler = std::function<void(const HttpRequest&, HttpResponder)>;

// Runs `handler` and waits on this thread for its answer, written into `response` (which it
// starts from): for callers that have a thread to spare, such as tests and Server::ServeHTTP.
// Post runs its task at once, on the thread that posts it; what handler and tasks throw goes to
// the caller.
void answerNow(const DeferredHttpHandler& handler, const HttpRequest& request,
               HttpResponse& response);

}  // namespace quobin
