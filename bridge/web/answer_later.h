#pragma once
// What the registration handlers, which answer later (quobin::HttpResponder), share: their
// blocking steps run on the framework's pool for handlers that may block, and the work of a
// client that left is cancelled.

#include <memory>

#include "feeds/pending_call.h"
#include "framework/deferred_response.h"

namespace bridge {

inline feeds::Executor blockingStepsOf(const quobin::HttpResponder& responder) {
  return [responder](std::move_only_function<void()> step) { responder.Post(std::move(step)); };
}

// Cancels `work` if the client goes away first. The work keeps itself alive while it runs; the
// cancel only looks it up.
inline void cancelWhenGone(const quobin::HttpResponder& responder,
                           const feeds::PendingHandle& work) {
  if (!work) return;
  responder.OnGone([running = std::weak_ptr<feeds::PendingCall>(work)] {
    if (auto call = running.lock()) call->Cancel();
  });
}

}  // namespace bridge
