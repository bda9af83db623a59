// Start-up and the HTTP front against the real server: listen settings and addresses, start-up
// errors, routing with the CORS layer, the information document, WebSocket handshake refusals
// and the 101 answer over raw TCP, HTTP deadlines and the default logger's lines.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "framework/listen_settings.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;

// A host with a colon in it gets square brackets, so that the colon before the port stays
// unambiguous: "::1" and "7447" give "[::1]:7447", and a zone suffix such as "%eth0" stays inside
// the brackets. An empty host is kept empty and gives ":7447". The port is joined as text, so "0"
// passes through unchanged.
TEST(ListenAddress, Table) {
  struct Case {
    std::string host, port, addr;
  } cases[] = {{"0.0.0.0", "7447", "0.0.0.0:7447"},
               {"::1", "7447", "[::1]:7447"},
               {"", "7447", ":7447"},
               {"localhost", "0", "localhost:0"},
               {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"}};
  for (const auto& c : cases) {
    EXPECT_EQ(quobin::listenAddress(quobin::Settings{c.host, c.port}), c.addr) << c.host;
  }
}

TEST(ReadSettings, DefaultsOnlyForAbsentVariables) {
  struct Case {
    const char* host;  // nullptr: unset
    const char* port;
    std::string wantHost, wantPort;
  } cases[] = {{nullptr, nullptr, "0.0.0.0", "7447"},
               {"", "7447", "", "7447"},
               {"::1", "0", "::1", "0"},
               {"relay.example", "65535", "relay.example", "65535"}};
  for (const auto& c : cases) {
    c.host ? setenv("HOST", c.host, 1) : unsetenv("HOST");
    c.port ? setenv("PORT", c.port, 1) : unsetenv("PORT");
    auto settings = quobin::ReadSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->Host, c.wantHost);
    EXPECT_EQ(settings->Port, c.wantPort);
  }
  unsetenv("HOST");
  unsetenv("PORT");
}

TEST(ReadSettings, BadHostOrPortIsAnErrorNamingTheVariable) {
  struct Case {
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "70000", "PORT: \"70000\" is not a port number"},
      {"127.0.0.1", "65536", "PORT: \"65536\" is not a port number"},
      {"127.0.0.1", "4294967376", "PORT: \"4294967376\" is not a port number"},
      {"127.0.0.1", "-1", "PORT: \"-1\" is not a port number"},
      {"127.0.0.1", "+80", "PORT: \"+80\" is not a port number"},
      {"127.0.0.1", "http", "PORT: \"http\" is not a port number"},
      {"127.0.0.1", "", "PORT: \"\" is not a port number"},
      {"127.0.0.1", "80 ", "PORT: \"80 \" is not a port number"},
      {"::1x", "7447", "HOST: \"::1x\" is neither an IP address nor a host name"},
      {"a b", "7447", "HOST: \"a b\" is neither an IP address nor a host name"},
      {"a\nb", "7447", "HOST: \"a\\nb\" is neither an IP address nor a host name"},
      {"host:80", "7447", "HOST: \"host:80\" is neither an IP address nor a host name"},
  };
  for (const auto& c : cases) {
    setenv("HOST", c.host, 1);
    setenv("PORT", c.port, 1);
    auto settings = quobin::ReadSettings();
    ASSERT_FALSE(settings) << c.host << " " << c.port;
    EXPECT_TRUE(settings.error().message().starts_with(c.error)) << settings.error().message();
  }
  unsetenv("HOST");
  unsetenv("PORT");
}

// A relay with a storage of its own whose Init fails with `cause`.
struct FailingStorageRelay : TestRelay {
  // The error is set on the separate storage object, while the relay's own Init is overridden to
  // succeed. Start therefore gets past the relay and meets the failure at the storage step. The
  // lambda keeps its own copy of the cause.
  explicit FailingStorageRelay(nostr::Error cause) {
    storage.init = [cause] { return quobin::Status(std::unexpected(cause)); };
  }
  // If this failed too, the error would carry the relay prefix and the storage step would not be
  // reached.
  quobin::Status Init() override { return {}; }
  quobin::Storage& Storage() override { return storage; }
  TestRelay storage;
};

// Both rows share one cause, so the prefix in the message is what tells the two steps apart.
TEST(StartUp, ErrorsAreWrappedAndNothingIsServed) {
  auto cause = nostr::Error::New("boom");
  TestRelay failingRelay;
  failingRelay.init = [cause] { return quobin::Status(std::unexpected(cause)); };
  FailingStorageRelay failingStorage(cause);
  struct Case {
    std::string name;
    quobin::Relay& relay;
    std::string want;
  } cases[] = {{"relay", failingRelay, "relay init: boom"},
               {"storage", failingStorage, "storage init: boom"}};
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, so the address cannot clash with another server
    // on the machine.
    auto server = quobin::NewServer("127.0.0.1:0", c.relay);
    auto logger = std::make_shared<CapturingLogger>();
    server->Log = logger;
    // Start is called on the test's own thread, which works because a failed initialization makes
    // it return instead of serving.
    auto result = server->Start();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.want) << c.name;
    // The prefix must not hide the original error: besides the text "relay init: boom", the result
    // still has to be recognized as the same cause.
    EXPECT_TRUE(result.error().Is(cause)) << c.name;
    EXPECT_FALSE(logger->Contains("listening on")) << c.name;
  }
}

// The second server asks for the exact address that the first still holds. Its relay initializes
// without trouble, so the error comes from the bind, names the address and has no initialization
// prefix.
TEST(StartUp, BindErrorIsReturnedUnwrapped) {
  TestRelay first;
  RunningServer running(first, std::make_shared<CapturingLogger>());
  ASSERT_FALSE(running.addr().empty());
  TestRelay second;
  auto server = quobin::NewServer(running.addr(), second);
  auto result = server->Start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().find("relay init"), std::string::npos);
  EXPECT_NE(result.error().message().find(running.addr()), std::string::npos);
}

class HttpFrontTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(quobin::ServerOptions options) {
    relay_.onInitialized = [this](quobin::Server& server) {
      server.Router().Handle(
          "/", [](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
            response.SetHeader("Content-Type", "text/html");
            response.body = "page " + request.method;
          });
      server.Router().Handle("/slow",
                             [this](const quobin::HttpRequest&, quobin::HttpResponse& response) {
                               std::this_thread::sleep_for(slowFor_);
                               response.body = "finally";
                             });
      // The same body whole and from a producer, in blocks "ab", "" and "cde".
      server.Router().Handle("/whole", [](const quobin::HttpRequest&,
                                          quobin::HttpResponse& response) {
        response.SetHeader("Content-Type", "text/html");
        response.body = "abcde";
      });
      server.Router().Handle("/produced", [](const quobin::HttpRequest&,
                                             quobin::HttpResponse& response) {
        response.SetHeader("Content-Type", "text/html");
        response.bodyProducer = [calls = 0](std::string& block) mutable {
          static const char* const kBlocks[] = {"ab", "", "cde"};
          block += kBlocks[calls++];
          return calls < 3;
        };
      });
      // Five blocks, each made in 300 ms.
      server.Router().Handle("/slowly", [](const quobin::HttpRequest&,
                                           quobin::HttpResponse& response) {
        response.bodyProducer = [calls = 0](std::string& block) mutable {
          std::this_thread::sleep_for(300ms);
          block += std::to_string(calls);
          return ++calls < 5;
        };
      });
      // Blocks of 256 KiB, up to 256 MiB in all, counted as they are made.
      server.Router().Handle("/endless", [this](const quobin::HttpRequest&,
                                                quobin::HttpResponse& response) {
        response.bodyProducer = [this](std::string& block) {
          block.assign(256 << 10, 'x');
          return ++produced_ < 1024;
        };
      });
    };
    logger_ = std::make_shared<CapturingLogger>();
    server_ = std::make_unique<RunningServer>(relay_, logger_, options);
    addr_ = server_->addr();
    ASSERT_FALSE(addr_.empty());
  }
  TestRelay relay_{"front & back"};
  std::chrono::milliseconds slowFor_{0};
  std::atomic<int> produced_{0};
  std::shared_ptr<CapturingLogger> logger_;
  std::unique_ptr<RunningServer> server_;
  std::string addr_;
};

// The pattern demands a port without a leading zero, so an address that still showed the requested
// port 0 would fail. The address reported must be the one really bound.
TEST_F(HttpFrontTest, BoundAddressIsLoggedAndReported) {
  EXPECT_TRUE(std::regex_match(addr_, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << addr_;
  // The relay learns the address in OnInitialized, just before the line is written.
  EXPECT_TRUE(eventually([&] { return logger_->Contains("I listening on " + addr_); }));
}

// The rows go through the real server, so they cover routing, path cleaning and the outer CORS
// layer together.
TEST_F(HttpFrontTest, Routes) {
  const std::string nip11 =
      R"({"name":"front \u0026 back","description":"relay powered by the quobin framework",)"
      R"("pubkey":"~","contact":"~","supported_nips":[9,15,16],)"
      R"("software":"https://github.com/tavrin-relay/tavrin","version":"~"})"
      "\n";
  // The rows mark the edges of the dispatch on "/". The document is given when Accept is exactly
  // "application/nostr+json", by GET or POST, while a list containing that type gets the page.
  // "Upgrade: WebSocket" with capitals is handled as an ordinary request. "//" and "/%2e/" are not
  // in clean form, so they are answered with a 301 that has neither body nor content type.
  struct Case {
    std::string name, method, target;
    Headers headers;
    int status;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"page", "GET", "/", {}, 200, "page GET", "text/html"},
      {"upgrade with capitals",
       "GET",
       "/",
       {{"Upgrade", "WebSocket"}},
       200,
       "page GET",
       "text/html"},
      {"nip11", "GET", "/", {{"Accept", "application/nostr+json"}}, 200, nip11, "application/json"},
      {"nip11 by post",
       "POST",
       "/",
       {{"Accept", "application/nostr+json"}},
       200,
       nip11,
       "application/json"},
      {"accept list",
       "GET",
       "/",
       {{"Accept", "application/nostr+json, text/html"}},
       200,
       "page GET",
       "text/html"},
      {"unknown", "GET", "/nowhere", {}, 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"redirect", "GET", "//", {}, 301, "", ""},
      {"escaped path", "GET", "/%2e/", {}, 301, "", ""},
  };
  for (const auto& c : cases) {
    HttpResult result = HttpRequest(addr_, c.method, c.target, c.headers);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.body, c.body) << c.name;
    EXPECT_EQ(result.Header("Content-Type"), c.contentType) << c.name;
    // The whole list is compared, so this fails on a missing Vary as well as on a repeated one. It
    // holds for the 404 and the redirects too.
    EXPECT_EQ(result.HeaderValues("Vary"), std::vector<std::string>{"Origin"}) << c.name;
  }
  EXPECT_EQ(HttpGet(addr_, "//").Header("Location"), "/");
  EXPECT_EQ(HttpGet(addr_, "/nowhere").Header("X-Content-Type-Options"), "nosniff");
  // With one call for the prefix and two rows that fetch the document, the count reaches 3.
  EXPECT_GE(relay_.NameCalls(), 3);  // the log prefix and each document request
}

// The unknown path "/nowhere" gives 404 on a GET, yet its preflight gets 200 with an empty body:
// the CORS layer answers preflights itself, ahead of the router.
TEST_F(HttpFrontTest, CorsHeadersOnTheWire) {
  auto nip11 = HttpGet(addr_, "/", {{"Accept", "application/nostr+json"}, {"Origin", "https://c"}});
  EXPECT_EQ(nip11.Header("Access-Control-Allow-Origin"), "*");
  auto preflight = HttpRequest(addr_, "OPTIONS", "/nowhere",
                               {{"Origin", "https://c"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET");
  // A preflight carries three Vary values, where the ordinary answers in the routing table carry
  // the single value "Origin".
  EXPECT_EQ(preflight.HeaderValues("Vary").size(), 3u);
  // A preflight for a method that is not allowed is still answered with 200. The refusal consists
  // in leaving out the allow headers, which is what a browser goes by.
  auto refused = HttpRequest(addr_, "OPTIONS", "/",
                             {{"Origin", "https://c"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(refused.Header("Access-Control-Allow-Methods"), "");
}

// Headers are written in the order given and the blank line ends the request, so text that a
// caller appends to the result lies beyond it. Nothing is checked or added apart from the Host
// line, which lets tests build faulty handshakes.
std::string upgradeRequest(std::string method, Headers headers) {
  std::string out = method + " / HTTP/1.1\r\nHost: x\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

TEST_F(HttpFrontTest, HandshakeRefusals) {
  // A complete handshake from which each row departs in one point or two. Connection is a list
  // here on purpose: the "post" row gets as far as the method check, so the Upgrade token must
  // have been found behind "keep-alive".
  const Headers good = {{"Upgrade", "websocket"},
                        {"Connection", "keep-alive, Upgrade"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Origin", "https://anywhere.example"}};
  // Names are compared letter by letter, so a row has to spell a header as it is spelled above;
  // otherwise nothing is removed.
  auto without = [&](std::string_view name) {
    Headers out;
    for (const auto& header : good) {
      if (header.first != name) out.push_back(header);
    }
    return out;
  };
  // The old header is removed before the new one is appended, so the request never carries two
  // values for one name. The replaced header moves to the end.
  auto with = [&](std::string_view name, std::string value) {
    Headers out = without(name);
    out.emplace_back(std::string(name), std::move(value));
    return out;
  };
  // The rows keep "Upgrade: websocket", so they reach the handshake and not the page. The last row
  // is wrong in both method and Connection: 400 proves that Connection is checked first, since the
  // other order would give 405. A key of one blank counts as no key.
  struct Case {
    std::string name, method;
    Headers headers;
    int status;
  } cases[] = {
      {"no upgrade token", "GET", with("Connection", "keep-alive"), 400},
      {"post", "POST", good, 405},
      {"bad version", "GET", with("Sec-WebSocket-Version", "8"), 400},
      {"no key", "GET", without("Sec-WebSocket-Key"), 400},
      {"blank key", "GET", with("Sec-WebSocket-Key", " "), 400},
      {"connection checked before method", "POST", with("Connection", "close"), 400},
  };
  for (const auto& c : cases) {
    // Raw TCP with a new connection for each row, because the test looks at the exact bytes and
    // sends requests that a proper WebSocket client would not.
    auto tcp = RawTcp::Connect(addr_);
    ASSERT_NE(tcp, nullptr);
    ASSERT_TRUE(tcp->Send(upgradeRequest(c.method, c.headers)));
    std::string answer;
    ASSERT_TRUE(tcp->ReceiveUntil("\r\n\r\n", answer)) << c.name;
    std::string phrase = c.status == 405 ? "Method Not Allowed" : "Bad Request";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " " + phrase))
        << c.name << answer;
    // The first read may stop at the end of the header, before the body has come. This one waits
    // for the phrase followed directly by a newline, which the status line cannot match because a
    // carriage return follows the phrase there. The check below covers a failed read.
    tcp->ReceiveUntil(phrase + "\n", answer);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + phrase + "\n")) << c.name << answer;
    // These headers are expected on each refusal, whatever its reason, even the supported version
    // when the version was right. The search is on raw text, so the capitals matter, and the
    // appended line end makes sure that the value stops there.
    for (std::string header : {"Sec-Websocket-Version: 13", "X-Content-Type-Options: nosniff",
                               "Content-Type: text/plain; charset=utf-8",
                               "Access-Control-Allow-Origin: *", "Vary: Origin"}) {
      EXPECT_NE(answer.find(header + "\r\n"), std::string::npos) << c.name << header;
    }
  }
  EXPECT_TRUE(eventually([&] { return logger_->Contains("E failed to upgrade websocket: "); }));
}

// The client offers a subprotocol and compression and sends an Origin, and none of them leaves a
// trace in the answer: no protocol, extension, Vary or CORS header. The accept value is the base64
// SHA-1 of the key joined to the protocol's fixed GUID, so a change of the key here needs a new
// value below.
TEST_F(HttpFrontTest, SwitchingProtocolsAnswerIsExact) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(
      tcp->Send(upgradeRequest("GET", {{"Upgrade", "websocket"},
                                       {"Connection", "Upgrade"},
                                       {"Sec-WebSocket-Version", "13"},
                                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                       {"Origin", "https://c"},
                                       {"Sec-WebSocket-Protocol", "chat"},
                                       {"Sec-WebSocket-Extensions", "permessage-deflate"}})));
  std::string answer;
  ASSERT_TRUE(tcp->ReceiveUntil("\r\n\r\n", answer));
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// A client has to wait for the 101 before it sends anything more. The handshake is otherwise
// complete, so the five bytes "early" are the sole reason for the failure, which shows up as a
// close without a status line and an entry in the log.
TEST_F(HttpFrontTest, BytesBeyondTheUpgradeRequestCloseWithoutAnswer) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send(upgradeRequest("GET", {{"Upgrade", "websocket"},
                                               {"Connection", "Upgrade"},
                                               {"Sec-WebSocket-Version", "13"},
                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}) +
                        "early"));
  EXPECT_EQ(tcp->ReceiveUntilClosed(), "");
  EXPECT_TRUE(tcp->PeerClosed());
  EXPECT_TRUE(logger_->WaitFor("E failed to upgrade websocket: ", kWaitLimit));
}

// One connection carries three requests, the last two written together, so the server has to keep
// the second of them while it answers the first.
TEST_F(HttpFrontTest, KeepAliveServesSeveralRequests) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  std::string answers;
  ASSERT_TRUE(tcp->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(tcp->ReceiveUntil("page GET", answers));
  ASSERT_TRUE(
      tcp->Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(tcp->ReceiveUntil("404 page not found\n", answers));
  // The search comes after the 404 text has arrived. Answers keep the order of the requests, so a
  // body wrongly sent for HEAD would already be in the collected text.
  EXPECT_EQ(answers.find("page HEAD"), std::string::npos);
}

// A produced body goes out chunked on HTTP/1.1 (and the connection stays open for the next
// request), up to the close on HTTP/1.0; HEAD gives the header that the whole body gives.
TEST_F(HttpFrontTest, ProducedBodyOnTheWire) {
  // The header lines are compared in their order too, so a new default header on the server
  // changes each expected answer below.
  const std::string head = "HTTP/1.1 200 OK\r\nVary: Origin\r\nContent-Type: text/html\r\n";
  // Blocks of 2, 0 and 3 bytes become the chunks "2" and "3" and the closing "0"; the empty block
  // leaves no chunk. For HEAD the length is 2 + 0 + 3 = 5, as for the whole body. HTTP/1.0 has no
  // chunks, so the close marks the end and the requested keep-alive is not granted. In the first
  // two rows "Connection: close" on the second request lets the read finish.
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"chunked, then the next request",
       "GET /produced HTTP/1.1\r\nHost: x\r\n\r\nGET /whole HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n" + head +
           "Content-Length: 5\r\nConnection: close\r\n\r\nabcde"},
      {"head as for the whole body",
       "HEAD /produced HTTP/1.1\r\nHost: x\r\n\r\nHEAD /whole HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       head + "Content-Length: 5\r\n\r\n" + head + "Content-Length: 5\r\nConnection: close\r\n\r\n"},
      {"http/1.0 up to the close",
       "GET /produced HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nVary: Origin\r\nContent-Type: text/html\r\n\r\nabcde"},
  };
  for (const Case& c : cases) {
    auto tcp = RawTcp::Connect(addr_);
    ASSERT_NE(tcp, nullptr);
    ASSERT_TRUE(tcp->Send(c.request));
    EXPECT_EQ(tcp->ReceiveUntilClosed(), c.answer) << c.name;
    EXPECT_TRUE(tcp->PeerClosed()) << c.name;
  }
}

// Limits short enough for a test, yet long enough that a loaded machine reading or writing a
// small exchange late does not reach them: only the stalled peers of these tests do.
class HttpDeadlineTest : public HttpFrontTest {
 protected:
  static constexpr auto kRead = 1s;
  static constexpr auto kWrite = 1s;
  void SetUp() override {
    quobin::ServerOptions options;
    options.httpRead = kRead;
    options.httpWrite = kWrite;
    options.httpIdle = 1500ms;
    start(options);
  }
};

TEST_F(HttpDeadlineTest, SlowHandlerIsNotCutOff) {
  slowFor_ = 2 * kWrite;  // longer than the write limit: it counts from the start of the write
  auto result = HttpGet(addr_, "/slow");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "finally");
}

// A reader that stops holds the producer back to what the socket buffers take, and is closed
// at the write limit; the producer is not called again.
TEST_F(HttpDeadlineTest, ProducerWaitsForAReaderThatStopsUntilTheWriteLimit) {
  auto tcp = RawTcp::Connect(addr_);
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return produced_ > 0; }));
  std::this_thread::sleep_for(2 * kWrite);  // past the write limit
  const int produced = produced_;
  EXPECT_LT(produced, 100);  // of 1024 blocks: 25 MiB where the whole body is 256 MiB
  tcp->ReceiveUntilClosed();
  EXPECT_TRUE(tcp->PeerClosed());
  EXPECT_EQ(produced_, produced);
}

// The write limit is the peer's time to take the answer: making the blocks does not count.
TEST_F(HttpDeadlineTest, SlowlyMadeBodyIsNotCutOff) {
  auto result = HttpGet(addr_, "/slowly");  // 1.5 s of making, against 1 s to write
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "01234");
}

TEST_F(HttpDeadlineTest, StalledRequestAndIdleConnectionAreClosed) {
  auto partial = RawTcp::Connect(addr_);
  ASSERT_NE(partial, nullptr);
  ASSERT_TRUE(partial->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  partial->ReceiveUntilClosed();
  EXPECT_TRUE(partial->PeerClosed());

  auto idle = RawTcp::Connect(addr_);
  ASSERT_NE(idle, nullptr);
  ASSERT_TRUE(idle->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = idle->ReceiveUntilClosed();
  EXPECT_NE(answer.find("page GET"), std::string::npos);
  EXPECT_TRUE(idle->PeerClosed());
}

// A client stays connected during the stop, so the test covers both ends: Start returns success to
// the server's side, and the client sees a proper close frame.
TEST(Shutdown, EndsStartWithoutErrorAndClosesClients) {
  // The relay takes on the shutdown hook as a second base beside TestRelay. It is declared before
  // the server, so it outlives it.
  struct AwareRelay : TestRelay, quobin::ShutdownAware {
    void OnShutdown(std::chrono::steady_clock::time_point) override { shutdowns++; }
    std::atomic<int> shutdowns{0};
  } relay;
  auto logger = std::make_shared<CapturingLogger>();
  RunningServer server(relay, logger);
  auto client = WsClient::Connect(server.addr());
  ASSERT_NE(client, nullptr);
  // The stop has to come before the result is read, because Start returns its status when serving
  // ends.
  server.Stop();
  EXPECT_TRUE(server.result()) << server.result().error().message();
  EXPECT_EQ(relay.shutdowns.load(), 1);
  // The close frame of the shutdown carries no code.
  EXPECT_EQ(client->Receive(), std::nullopt);
  // 1005 never travels on the wire: the protocol reserves it for reporting a close frame without a
  // status code.
  EXPECT_EQ(client->CloseCode(), 1005);
}

// The second row ends in a newline of its own, and the line must still end in exactly one. No
// level is printed: the prefix follows the time directly, although the message is logged as a
// warning.
TEST(DefaultLogger, LineFormat) {
  struct Case {
    std::string message, tail;
  } cases[] = {{"listening on 1.2.3.4:5", "relay: listening on 1.2.3.4:5\n"},
               {"ends in newline\n", "relay: ends in newline\n"}};
  for (const auto& c : cases) {
    auto logger = quobin::defaultLogger("relay: ");
    ::testing::internal::CaptureStderr();
    logger->Warningf(c.message);
    std::string line = ::testing::internal::GetCapturedStderr();
    // The time stamp is 10 characters of date, a space, 8 of time and another space, 20 in all, so
    // the rest of the line starts at index 20.
    EXPECT_TRUE(
        std::regex_match(line.substr(0, 20), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << line;
    EXPECT_EQ(line.substr(20), c.tail);
  }
}

}  // namespace
}  // namespace tavrin_test
