// The HTTP and WebSocket front of the real server: the input's bytes go over a loopback
// connection to a server started once in this process, whose own sessions read them (request
// line, header fields, bodies, chunked coding, pipelined requests, the upgrade, the frames
// after it), with a small in-memory relay and a few routes behind it. The first byte picks how
// the rest goes: even, as the whole HTTP stream of one connection; odd, as the frames after a
// valid upgrade. The client then ends its sending side and reads until the server closes.
// Properties: the server ends every connection after the client's end, it answers HTTP with
// HTTP answers and WebSocket with unmasked frames, and nothing it runs fails with an exception
// (every such failure is logged as an internal error, which counts as a crash here).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/internal_errors.h"
#include "framework/relay_contracts.h"
#include "framework/server.h"
#include "framework/websocket_frames.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using nostr::Status;
using Clock = std::chrono::steady_clock;

// A connection the server has not ended this long after the client's end is a hang.
constexpr std::chrono::seconds kConnectionLimit{5};

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: fuzz\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Silent, except that an internal error is a finding.
class CheckingLogger final : public quobin::Logger {
 public:
  void Errorf(std::string_view message) override { check(message); }
  void Infof(std::string_view message) override { check(message); }
  void Warningf(std::string_view message) override { check(message); }

 private:
  static void check(std::string_view message) {
    if (message.find(quobin::kInternalErrorPrefix) == std::string_view::npos) return;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    FUZZ_CHECK(!"an exception escaped the code that serves the connection");
  }
};

// Keeps nothing and finds one event for every filter.
class FuzzRelay final : public quobin::Relay, public quobin::Storage {
 public:
  FuzzRelay() {
    stored_.pubkey = std::string(64, 'a');
    stored_.kind = 1;
    stored_.created_at = nostr::Timestamp::FromUnix(1700000000);
    stored_.content = "stored";
    stored_.id = nostr::eventId(stored_, nostr::EventStrings::kClassic);
  }

  bool AcceptEvent(const nostr::Event& event) override { return event.kind % 2 == 0; }
  Status Init() override { return {}; }
  std::string Name() override { return "fuzz"; }
  quobin::Storage& Storage() override { return *this; }
  Status DeleteEvent(const std::string&, const std::string&) override { return {}; }
  nostr::Result<std::vector<nostr::Event>> QueryEvents(nostr::Filter&) override {
    return std::vector<nostr::Event>{stored_};
  }
  Status SaveEvent(const nostr::Event&) override { return {}; }

  void OnInitialized(quobin::Server& server) override {
    server.Router().Handle(
        "/page",
        [](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
          response.SetHeader("Content-Type", "text/html");
          response.body = "page of " + request.path;
        },
        {}, quobin::RouteWork::kQuick);
    server.Router().Handle(
        "/echo/{what}", [](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
          response.SetHeader("X-Query", request.query);
          response.body =
              request.method + " " + std::to_string(request.headers.size()) + " " + request.body;
        });
    server.Router().Handle("/produced",
                           [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
                             response.bodyProducer = [calls = 0](std::string& block) mutable {
                               block = "block " + std::to_string(calls);
                               return ++calls < 3;
                             };
                           });
    std::lock_guard lock(mutex_);
    addr_ = server.Addr();
    ready_.notify_all();
  }

  std::string WaitForAddr() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !addr_.empty(); });
    return addr_;
  }

 private:
  nostr::Event stored_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string addr_;
};

// The server's port. The server runs until the process ends: it is never destroyed, so no
// exit-time destructor races its threads.
int serverPort() {
  static const int port = [] {
    auto* relay = new FuzzRelay;
    auto* server = quobin::NewServer("127.0.0.1:0", *relay).release();
    server->Log = std::make_shared<CheckingLogger>();
    std::thread([server] { (void)server->Start(); }).detach();
    const std::string addr = relay->WaitForAddr();
    return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }();
  return port;
}

// One client connection, sending and reading at once so neither side's buffers fill up.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // Each connection from the next loopback address: the client ends first, so each one it
    // closes waits a minute in the system, and thousands a minute from one address would use up
    // its ports.
    static uint32_t next = 0;
    const uint32_t source = (127u << 24) | (1u << 16) | (next++ & 0xffff);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    FUZZ_CHECK(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && !connected()) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      FUZZ_CHECK(!"the server takes connections");
    }
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `bytes` (what the server no longer takes is dropped), reading meanwhile.
  void Send(std::string_view bytes) {
    while (!bytes.empty() && !closed_) {
      if (!wait(POLLIN | POLLOUT)) return;
      ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Reads until `marker` has arrived or the server closed.
  void ReadUntil(std::string_view marker) {
    while (!closed_ && (marker.empty() || received_.find(marker) == std::string::npos)) {
      if (!wait(POLLIN)) return;
    }
  }

  void EndSending() { shutdown(fd_, SHUT_WR); }
  bool closed() const { return closed_; }
  std::string& received() { return received_; }

 private:
  // A connect that libFuzzer's timer interrupted goes on by itself: whether it got through.
  bool connected() {
    if (errno != EINTR) return false;
    pollfd fd{fd_, POLLOUT, 0};
    while (poll(&fd, 1, 5000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
           (fd.revents & POLLOUT) != 0;
  }

  // Waits for `events`; reads what arrived. False once the server closed.
  bool wait(short events) {
    const auto left = deadline_ - Clock::now();
    FUZZ_CHECK(left > Clock::duration::zero());  // the server left the connection open
    pollfd fd{fd_, events, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (poll(&fd, 1, static_cast<int>(ms) + 1) <= 0) return !closed_;
    if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[16384];
      ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
      }
    }
    return !closed_;
  }

  const int fd_;
  const Clock::time_point deadline_ = Clock::now() + kConnectionLimit;
  std::string received_;
  bool closed_ = false;
};

// Server frames are unmasked; the last one may be cut by the close.
void checkServerFrames(std::string_view bytes) {
  while (!bytes.empty()) {
    quobin::FrameHeader header;
    if (quobin::parseFrameHeader(bytes, header) != quobin::HeaderParse::kDone) return;
    FUZZ_CHECK(!header.masked && header.fin && !header.reserved);
    FUZZ_CHECK(header.opcode == quobin::kOpText || header.opcode >= quobin::kOpClose);
    if (bytes.size() - header.size < header.length) return;
    bytes.remove_prefix(header.size + header.length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool frames = (data[0] & 1) != 0;
  const std::string_view rest = tavrin_fuzz::asText(data + 1, size - 1);
  Client client(serverPort());
  if (frames) {
    client.Send(kUpgrade);
    client.ReadUntil("\r\n\r\n");
    FUZZ_CHECK(client.received().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    client.received().erase(0, client.received().find("\r\n\r\n") + 4);
  }
  client.Send(rest);
  client.EndSending();
  client.ReadUntil("");
  FUZZ_CHECK(client.closed());
  if (frames) {
    checkServerFrames(client.received());
  } else if (!client.received().empty()) {
    FUZZ_CHECK(client.received().starts_with("HTTP/"));
  }
  return 0;
}
