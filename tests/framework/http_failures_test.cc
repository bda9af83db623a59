// The HTTP front when a request is too large or the code behind it fails, against the real
// server over raw TCP: request heads beyond the bounds of size and field count (trailers
// included) get the 431 answer and the connection ends, heads within them are served as before;
// a handler, a body producer or a message task that throws gives the ordinary error answer, is
// logged as an internal error, and the server goes on serving.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "framework/internal_errors.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;

const std::string kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
const std::string kServerErrorHead =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 26\r\n";
const std::string kServerErrorBody = "500 internal server error\n";

// "X0: v\r\n" ... for `count` fields.
std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X" + std::to_string(i) + ": v\r\n";
  return out;
}

// A request on "/" with `extra` header lines, answered and closed.
std::string getWith(const std::string& extra) {
  return "GET / HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n";
}

// A chunked POST of "abc" to "/" whose trailer holds `trailer` (lines ending in CRLF).
std::string chunkedWith(const std::string& chunkLine, const std::string& trailer) {
  return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         chunkLine + "\r\nabc\r\n0\r\n" + trailer + "\r\n";
}

// Answers REQ with the events stored, but a filter with limit 13 makes the store throw.
class ThrowingStoreRelay : public TestRelay {
 public:
  quobin::Result<std::vector<quobin::Event>> QueryEvents(quobin::Filter& filter) override {
    if (filter.limit == 13) throw std::length_error("store exploded");
    return TestRelay::QueryEvents(filter);
  }
};

class HttpFailuresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.onInitialized = [](quobin::Server& server) {
      server.Router().Handle(
          "/", [](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
            response.body = "page " + request.method + " " + std::to_string(request.body.size());
          });
      server.Router().Handle("/throws", [](const quobin::HttpRequest&, quobin::HttpResponse&) {
        throw std::runtime_error("handler exploded");
      });
      server.Router().Handle("/huge-header",
                             [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
                               response.SetHeader("X-Echo", std::string(70'000, 'e'));
                             });
      server.Router().Handle("/bad-status",
                             [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
                               response.status = 1000;
                             });
      // One block "ab", then the producer throws.
      server.Router().Handle("/producer-throws",
                             [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
                               response.bodyProducer = [calls = 0](std::string& block) mutable {
                                 if (calls++ > 0) throw std::runtime_error("producer exploded");
                                 block = "ab";
                                 return true;
                               };
                             });
    };
    logger_ = std::make_shared<CapturingLogger>();
    server_ = std::make_unique<RunningServer>(relay_, logger_);
    addr_ = server_->addr();
    ASSERT_FALSE(addr_.empty());
  }

  // The whole answer to `request` sent on a fresh connection, which the server must close.
  std::string exchange(const std::string& request) {
    auto tcp = RawTcp::Connect(addr_);
    if (tcp == nullptr || !tcp->Send(request)) return "(no connection)";
    std::string answer = tcp->ReceiveUntilClosed();
    if (!tcp->PeerClosed()) answer += "(still open)";
    return answer;
  }

  // Whether a normal request on a new connection is still answered.
  bool stillServes() { return HttpGet(addr_, "/").body == "page GET 0"; }

  ThrowingStoreRelay relay_;
  std::shared_ptr<CapturingLogger> logger_;
  std::unique_ptr<RunningServer> server_;
  std::string addr_;
};

TEST_F(HttpFailuresTest, HeadsBeyondTheBoundsAreRefusedWithinThemServed) {
  const std::string served = "page GET 0";
  const std::string servedPost = "page POST 3";
  struct Case {
    std::string name, request, answer;  // answer: the whole answer, or a body that is served
  } cases[] = {
      {"100 fields", getWith(fields(98)), served},
      {"101 fields", getWith(fields(99)), kHeadTooLarge},
      {"many fields", getWith(fields(5000)), kHeadTooLarge},
      {"a value of 60,000 bytes", getWith("X: " + std::string(60'000, 'a') + "\r\n"), served},
      {"a value of 65,533 bytes", getWith("X: " + std::string(65'533, 'a') + "\r\n"),
       kHeadTooLarge},
      {"a value of 65,534 bytes", getWith("X: " + std::string(65'534, 'a') + "\r\n"),
       kHeadTooLarge},
      {"a name of 70,000 bytes", getWith(std::string(70'000, 'n') + ": v\r\n"), kHeadTooLarge},
      {"a request line of 70,000 bytes",
       "GET /" + std::string(70'000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", kHeadTooLarge},
      {"a small trailer", chunkedWith("3", "X-Check: 1\r\n"), servedPost},
      {"a trailer field of 70,000 bytes",
       chunkedWith("3", "X: " + std::string(70'000, 't') + "\r\n"), kHeadTooLarge},
      {"trailer fields beyond the count", chunkedWith("3", fields(200)), kHeadTooLarge},
      {"a chunk line of 70,000 bytes", chunkedWith("3;" + std::string(70'000, 'e'), ""),
       kHeadTooLarge},
      {"a malformed request line", "GET\x01 / HTTP/1.1\r\n\r\n", kBadRequest},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(c.request);
    if (c.answer.starts_with("HTTP/")) {
      EXPECT_EQ(answer, c.answer) << c.name;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"))
          << c.name << ": " << answer.substr(0, 200);
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << c.name;
    }
    EXPECT_TRUE(stillServes()) << c.name;
  }
  EXPECT_FALSE(logger_->Contains(quobin::kInternalErrorPrefix));
}

// An upgrade whose key alone passes the head bound is refused like any other head.
TEST_F(HttpFailuresTest, UpgradeWithAHugeKeyIsRefused) {
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      std::string(70'000, 'k') + "\r\n\r\n";
  EXPECT_EQ(exchange(upgrade), kHeadTooLarge);
  auto ws = RawWebSocket::Connect(addr_);
  EXPECT_NE(ws, nullptr);
}

TEST_F(HttpFailuresTest, HandlersThatFailGetTheServerErrorAndTheConnectionGoesOn) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  std::string answers;
  ASSERT_TRUE(
      tcp->Send("GET /throws HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(tcp->ReceiveUntil("page GET 0", answers));
  EXPECT_TRUE(
      answers.starts_with(kServerErrorHead + "\r\n" + kServerErrorBody + "HTTP/1.1 200 OK\r\n"))
      << answers;
  EXPECT_TRUE(
      logger_->Contains("E internal error in the handler of GET /throws: handler exploded"));

  // Answers that Beast cannot write get the same answer, and the connection ends.
  for (const char* target : {"/huge-header", "/bad-status"}) {
    std::string answer = exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer, kServerErrorHead + "Connection: close\r\n\r\n" + kServerErrorBody) << target;
  }
  EXPECT_TRUE(logger_->Contains("E internal error in the answer's head: "));
  EXPECT_TRUE(stillServes());
}

// A body cut short by its producer does not look whole: no last chunk, and the end of the
// connection. HEAD, which runs the producer before the header goes out, gets the 500.
TEST_F(HttpFailuresTest, ProducerThatFailsCutsTheBody) {
  EXPECT_EQ(exchange("GET /producer-throws HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nVary: Origin\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n");
  EXPECT_EQ(exchange("HEAD /producer-throws HTTP/1.1\r\nHost: x\r\n\r\n"),
            kServerErrorHead + "Connection: close\r\n\r\n");
  EXPECT_TRUE(logger_->Contains("E internal error in a body producer: producer exploded"));
  EXPECT_TRUE(stillServes());
}

TEST_F(HttpFailuresTest, MessageTaskThatFailsIsAnsweredWithANotice) {
  auto ws = WsClient::Connect(addr_);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->SendText(R"(["REQ","bad",{"limit":13}])"));
  EXPECT_EQ(ws->Receive(), "[\"NOTICE\",\"error: internal error\"]\n");
  EXPECT_TRUE(logger_->WaitFor("E internal error in a client message: store exploded", 5s));
  // The same connection goes on: its next messages are answered.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ws->SendText(R"(["REQ","good",{"limit":1}])"));
    EXPECT_EQ(ws->Receive(), "[\"EOSE\",\"good\"]\n") << i;
  }
}

}  // namespace
}  // namespace tavrin_test
