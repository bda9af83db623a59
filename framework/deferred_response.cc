#include "framework/deferred_response.h"

#include <future>
#include <stdexcept>

#include "framework/deferred_exchange.h"

namespace quobin {

HttpResponse internalErrorResponse() {
  HttpResponse response;
  response.status = 500;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "500 internal server error\n";
  return response;
}

DeferredHost::DeferredHost(WorkerPool* pool, LogError logError)
    : pool_(pool), logError_(std::move(logError)) {}

void DeferredHost::Close() {
  nostr::MutexLock lock(mutex_);
  open_ = false;
}

bool DeferredHost::WhileOpen(const std::function<void()>& body) {
  nostr::MutexLock lock(mutex_);
  if (!open_) return false;
  body();
  return true;
}

void DeferredHost::Submit(WorkerPool::Task task) {
  if (Standalone()) return task();
  // A closed host drops the task, and with it the responders it holds.
  WhileOpen([&] { pool_->Submit(std::move(task)); });
}

void DeferredHost::LogInternalError(std::string_view where, std::exception_ptr error) {
  if (Standalone()) return;
  WhileOpen([&] { logError_(where, error); });
}

HttpResponder::Exchange::Exchange(std::shared_ptr<DeferredHost> host, std::string where)
    : host_(std::move(host)), where_(std::move(where)) {}

void HttpResponder::Exchange::Answer(HttpResponse response) {
  nostr::MutexLock lock(mutex_);
  if (answered_) return;
  answered_ = true;
  cancel_ = nullptr;
  if (left_) return;
  answer_ = std::move(response);
  if (wake_) {
    auto wake = std::move(wake_);
    host_->WhileOpen([&] { wake(); });
  }
}

void HttpResponder::Exchange::Drop() {
  {
    nostr::MutexLock lock(mutex_);
    if (answered_) return;
    // Work given up after its client left is no fault.
    if (gone_) {
      answered_ = true;
      return;
    }
  }
  host_->LogInternalError(
      where_, std::make_exception_ptr(std::logic_error("the responder went without an answer")));
  Answer(internalErrorResponse());
}

void HttpResponder::Exchange::Fail(std::exception_ptr error) {
  if (host_->Standalone()) std::rethrow_exception(error);
  host_->LogInternalError(where_, error);
  Answer(internalErrorResponse());
}

bool HttpResponder::Exchange::Gone() {
  nostr::MutexLock lock(mutex_);
  return gone_;
}

void HttpResponder::Exchange::OnGone(std::function<void()> cancel) {
  nostr::MutexLock lock(mutex_);
  if (answered_) return;
  if (!gone_) {
    cancel_ = std::move(cancel);
    return;
  }
  lock.Unlock();
  cancel();
}

void HttpResponder::Exchange::Post(WorkerPool::Task task) {
  host_->Submit([self = shared_from_this(), task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      self->Fail(std::current_exception());
    }
  });
}

std::optional<HttpResponse> HttpResponder::Exchange::TakeOrWait(
    std::move_only_function<void()> wake) {
  nostr::MutexLock lock(mutex_);
  if (answer_) {
    left_ = true;
    return std::move(answer_);
  }
  wake_ = std::move(wake);
  return std::nullopt;
}

std::optional<HttpResponse> HttpResponder::Exchange::Leave() {
  nostr::MutexLock lock(mutex_);
  if (left_) return std::nullopt;
  left_ = true;
  wake_ = nullptr;
  if (answer_) return std::move(answer_);
  gone_ = true;
  std::function<void()> cancel = std::move(cancel_);
  cancel_ = nullptr;
  lock.Unlock();
  if (cancel) cancel();
  return std::nullopt;
}

struct HttpResponder::Holder {
  Holder(std::shared_ptr<Exchange> shared, HttpResponse prepared)
      : exchange(std::move(shared)), response(std::move(prepared)) {}
  ~Holder() { exchange->Drop(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  const std::shared_ptr<Exchange> exchange;
  HttpResponse response;
};

HttpResponder::HttpResponder(std::shared_ptr<Exchange> exchange, HttpResponse prepared)
    : holder_(std::make_shared<Holder>(std::move(exchange), std::move(prepared))) {}

HttpResponse& HttpResponder::Response() const { return holder_->response; }

void HttpResponder::Answer() const { holder_->exchange->Answer(std::move(holder_->response)); }

bool HttpResponder::Gone() const { return holder_->exchange->Gone(); }

void HttpResponder::OnGone(std::function<void()> cancel) const {
  holder_->exchange->OnGone(std::move(cancel));
}

void HttpResponder::Post(std::move_only_function<void()> task) const {
  holder_->exchange->Post(std::move(task));
}

void answerNow(const DeferredHttpHandler& handler, const HttpRequest& request,
               HttpResponse& response) {
  auto exchange = std::make_shared<HttpResponder::Exchange>(
      std::make_shared<DeferredHost>(nullptr, nullptr), "");
  std::promise<void> answered;
  std::future<void> wait = answered.get_future();
  handler(request, HttpResponder(exchange, std::move(response)));
  auto answer = exchange->TakeOrWait([&answered] { answered.set_value(); });
  if (!answer) {
    wait.wait();
    answer = exchange->Leave();
  }
  response = std::move(*answer);
}

}  // namespace quobin
