#pragma once
// The framework's side of a deferred answer (deferred_response.h): the exchange the responders
// answer into and the connection waits on, and the host that runs their blocking steps. Only
// the framework's own files include it.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/deferred_response.h"
#include "framework/worker_pool.h"
#include "nostr/thread_annotations.h"

namespace quobin {

// The answer of a handler that threw, or whose answer cannot be written or never came.
HttpResponse internalErrorResponse();

// What the exchanges of one server share: the pool their blocking steps run on and the log of
// their internal errors, while the server is there. The server closes it first thing when it
// goes; answers and steps that come later are dropped. Without a pool (answerNow), steps run on
// the posting thread and errors go to the caller.
class DeferredHost {
 public:
  using LogError = std::function<void(std::string_view where, std::exception_ptr error)>;
  DeferredHost(WorkerPool* pool, LogError logError);

  void Close();
  bool Standalone() const { return pool_ == nullptr; }
  // Runs `body` while the host is open, under its lock (so the server cannot go meanwhile);
  // false when it is closed.
  bool WhileOpen(const std::function<void()>& body);
  void Submit(WorkerPool::Task task);
  void LogInternalError(std::string_view where, std::exception_ptr error);

 private:
  WorkerPool* const pool_;
  const LogError logError_;
  nostr::Mutex mutex_;
  bool open_ GUARDED_BY(mutex_) = true;
};

class HttpResponder::Exchange : public std::enable_shared_from_this<HttpResponder::Exchange> {
 public:
  // `where`: what an internal error names ("the handler of POST /api/feeds").
  Exchange(std::shared_ptr<DeferredHost> host, std::string where);

  // The responders' side. Answer and Drop count once between them.
  void Answer(HttpResponse response);
  // The last responder went unanswered: 500, logged.
  void Drop();
  bool Gone();
  void OnGone(std::function<void()> cancel);
  void Post(WorkerPool::Task task);
  // The handler threw before answering: logged, 500.
  void Fail(std::exception_ptr error);

  // The waiter's side. The answer when it has come; otherwise `wake` is kept and called once
  // (under the exchange's lock, so keep it to a post) when the answer comes.
  std::optional<HttpResponse> TakeOrWait(std::move_only_function<void()> wake);
  // The waiter stops waiting: the answer when it came meanwhile; otherwise the client is gone,
  // and its cancel runs here. Later calls return nullopt and do nothing.
  std::optional<HttpResponse> Leave();

 private:
  const std::shared_ptr<DeferredHost> host_;
  const std::string where_;
  nostr::Mutex mutex_;
  std::optional<HttpResponse> answer_ GUARDED_BY(mutex_);
  bool answered_ GUARDED_BY(mutex_) = false;
  bool left_ GUARDED_BY(mutex_) = false;
  bool gone_ GUARDED_BY(mutex_) = false;
  std::function<void()> cancel_ GUARDED_BY(mutex_);
  std::move_only_function<void()> wake_ GUARDED_BY(mutex_);
};

}  // namespace quobin
