// Handlers that answer later, against the real server over raw TCP: an answer given from
// another thread is the bytes a handler answering at once gives, with the connection kept for
// the next request; a client that leaves first is seen (its cancel runs, nothing is written);
// a responder dropped unanswered, a handler or a step that throws answer 500; waiting answers
// hold no worker; the write limit counts from the answer.

#include "framework/deferred_response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/process_threads.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWrite = 1s;

const std::string kServerError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
    "500 internal server error\n";

// The responders the handlers of "/later" left for the test to answer.
class Waiting {
 public:
  void Add(quobin::HttpResponder responder) {
    std::lock_guard lock(mutex_);
    responders_.push_back(std::move(responder));
  }
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return responders_.size();
  }
  quobin::HttpResponder Take() {
    std::lock_guard lock(mutex_);
    quobin::HttpResponder first = std::move(responders_.front());
    responders_.pop_front();
    return first;
  }

 private:
  std::mutex mutex_;
  std::deque<quobin::HttpResponder> responders_;
};

// Answers `responder` with `body` from a thread of its own, as a download's thread would.
void answerFromAnotherThread(quobin::HttpResponder responder, std::string body) {
  std::thread([responder = std::move(responder), body = std::move(body)] {
    responder.Response().body = body;
    responder.Answer();
  }).join();
}

class DeferredResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.onInitialized = [this](quobin::Server& server) {
      quobin::Router& router = server.Router();
      router.Handle("/now", [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
        response.SetHeader("Content-Type", "text/plain");
        response.body = "answered";
      });
      router.HandleDeferred("/later",
                            [this](const quobin::HttpRequest&, quobin::HttpResponder responder) {
                              responder.Response().SetHeader("Content-Type", "text/plain");
                              responder.OnGone([this] { ++cancelled_; });
                              waiting_.Add(std::move(responder));
                            });
      router.HandleDeferred("/drop", [](const quobin::HttpRequest&, quobin::HttpResponder) {});
      router.HandleDeferred("/throws", [](const quobin::HttpRequest&, quobin::HttpResponder) {
        throw std::runtime_error("deferred handler exploded");
      });
      router.HandleDeferred("/step-throws",
                            [](const quobin::HttpRequest&, quobin::HttpResponder responder) {
                              responder.Post([] { throw std::runtime_error("step exploded"); });
                            });
      router.HandleDeferred("/posted",
                            [](const quobin::HttpRequest&, quobin::HttpResponder responder) {
                              responder.Post([responder] {
                                responder.Response().body = "posted";
                                responder.Answer();
                              });
                            });
    };
    quobin::ServerOptions options;
    options.httpWrite = kWrite;
    logger_ = std::make_shared<CapturingLogger>();
    server_ = std::make_unique<RunningServer>(relay_, logger_, options);
    addr_ = server_->addr();
    ASSERT_FALSE(addr_.empty());
  }

  std::string exchange(const std::string& request) {
    auto tcp = RawTcp::Connect(addr_);
    if (tcp == nullptr || !tcp->Send(request)) return "(no connection)";
    return tcp->ReceiveUntilClosed();
  }

  TestRelay relay_;
  Waiting waiting_;
  std::atomic<int> cancelled_{0};
  std::shared_ptr<CapturingLogger> logger_;
  std::unique_ptr<RunningServer> server_;
  std::string addr_;
};

TEST_F(DeferredResponseTest, AnswerFromAnotherThreadIsTheBytesOfAnAnswerAtOnce) {
  // Two requests on one connection, the second sent while the first waits.
  auto pair = [](const std::string& first) {
    return "GET " + first + " HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n\r\n" +
           "GET /now HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\nConnection: close\r\n\r\n";
  };
  const std::string atOnce = exchange(pair("/now"));
  ASSERT_NE(atOnce.find("answered"), std::string::npos) << atOnce;

  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send(pair("/later")));
  ASSERT_TRUE(eventually([&] { return waiting_.Size() == 1; }));
  EXPECT_EQ(tcp->ReceiveSome(200ms), "") << "answered before the responder was";
  answerFromAnotherThread(waiting_.Take(), "answered");
  EXPECT_EQ(tcp->ReceiveUntilClosed(), atOnce);
  EXPECT_EQ(cancelled_, 0);

  EXPECT_EQ(HttpGet(addr_, "/posted").body, "posted");
}

TEST_F(DeferredResponseTest, ClientGoneBeforeTheAnswerIsCancelledAndGetsNothing) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waiting_.Size() == 1; }));
  tcp.reset();
  ASSERT_TRUE(eventually([&] { return cancelled_ == 1; }));
  quobin::HttpResponder responder = waiting_.Take();
  EXPECT_TRUE(responder.Gone());
  // A cancel given after the client left runs at once; answering is harmless.
  bool lateCancel = false;
  responder.OnGone([&] { lateCancel = true; });
  EXPECT_TRUE(lateCancel);
  answerFromAnotherThread(std::move(responder), "too late");
  EXPECT_EQ(HttpGet(addr_, "/now").body, "answered");
  EXPECT_FALSE(logger_->Contains("internal error"));
}

TEST_F(DeferredResponseTest, UnansweredOrThrowingHandlersAnswer500) {
  for (const char* path : {"/drop", "/throws", "/step-throws"}) {
    EXPECT_EQ(
        exchange("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        kServerError)
        << path;
    EXPECT_TRUE(logger_->WaitFor("internal error in the handler of GET " + std::string(path), 5s))
        << path;
  }
  // A responder kept for a while, then dropped on another thread unanswered.
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send("GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waiting_.Size() == 1; }));
  std::thread([kept = waiting_.Take()] {}).join();
  EXPECT_EQ(tcp->ReceiveUntilClosed(), kServerError);
  EXPECT_EQ(HttpGet(addr_, "/now").body, "answered");
}

TEST_F(DeferredResponseTest, WaitingAnswersHoldNoWorker) {
  // More than the may-block pool's 64 workers, all waiting at once.
  constexpr int kWaiting = 100;
  std::vector<std::unique_ptr<RawTcp>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(RawTcp::Connect(addr_));
    ASSERT_NE(clients.back(), nullptr);
    ASSERT_TRUE(
        clients.back()->Send("GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return waiting_.Size() == kWaiting; }, 20s));
  EXPECT_LT(tavrin_test::threadsOfThisProcess(), static_cast<std::size_t>(kWaiting));
  EXPECT_EQ(HttpGet(addr_, "/posted").body, "posted");
  std::thread answering([&] {
    for (int i = 0; i < kWaiting; ++i) {
      quobin::HttpResponder responder = waiting_.Take();
      responder.Response().body = "answer";
      responder.Answer();
    }
  });
  answering.join();
  for (auto& client : clients) {
    const std::string answer = client->ReceiveUntilClosed();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("answer")) << answer;
  }
}

TEST_F(DeferredResponseTest, AnswersAfterTheServerWentAreDropped) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waiting_.Size() == 1; }));
  server_->Stop();
  server_.reset();
  // Posting a step, answering and dropping the responder once the server is gone do nothing.
  quobin::HttpResponder kept = waiting_.Take();
  kept.Post([] { ADD_FAILURE() << "a step ran after the server went"; });
  answerFromAnotherThread(kept, "late");
  std::thread([gone = std::move(kept)] {}).join();
  tcp->ReceiveUntilClosed(2s);
}

TEST_F(DeferredResponseTest, WriteLimitCountsFromTheAnswer) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waiting_.Size() == 1; }));
  // Waiting longer than the write limit cuts nothing off.
  std::this_thread::sleep_for(kWrite + 500ms);
  answerFromAnotherThread(waiting_.Take(), "small");
  std::string small;
  EXPECT_TRUE(tcp->ReceiveUntil("small", small)) << small;

  // A reader that takes nothing of a large answer is closed at the write limit.
  constexpr std::size_t kLarge = 64u << 20;
  ASSERT_TRUE(tcp->Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waiting_.Size() == 1; }));
  answerFromAnotherThread(waiting_.Take(), std::string(kLarge, 'x'));
  std::this_thread::sleep_for(2 * kWrite + 500ms);
  const std::string taken = tcp->ReceiveUntilClosed();
  EXPECT_TRUE(tcp->PeerClosed());
  EXPECT_LT(taken.size(), kLarge);
}

}  // namespace
}  // namespace tavrin_test
