#pragma once
// Helpers for the tests that run the real program: start build/tavrin in a working directory
// with a chosen environment, read its log lines, and talk to it over loopback with plain HTTP
// and a minimal WebSocket client. Every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge_test {

// A port that was free a moment ago: PUBLIC_URL must name the port before the program starts.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The setting a test states when the program fetches from the test's own servers on loopback:
// by default the program connects to public addresses only.
inline const std::pair<const std::string, std::string> kFetchLoopback{"FETCH_ADDRESSES", "any"};

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kWait{10'000};

// The program (`binary`, by default the one built here), started with exactly `env` (plus
// PATH) in `cwd`, with `args` after its name; killed when destroyed. Its lines are what it
// writes to standard error and standard output.
class TavrinProcess {
 public:
  TavrinProcess(const std::string& cwd, const std::map<std::string, std::string>& env,
                const char* binary = TAVRIN_BINARY, std::vector<std::string> args = {}) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    entries.push_back("PATH=/usr/bin:/bin");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeFds[1], STDERR_FILENO);
      dup2(pipeFds[1], STDOUT_FILENO);
      close(pipeFds[0]);
      close(pipeFds[1]);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> envp;
      for (std::string& entry : entries) envp.push_back(entry.data());
      envp.push_back(nullptr);
      std::vector<char*> argv = {const_cast<char*>(binary)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execve(binary, argv.data(), envp.data());
      _exit(127);
    }
    close(pipeFds[1]);
    stderr_ = pipeFds[0];
  }
  ~TavrinProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) close(stderr_);
  }
  TavrinProcess(const TavrinProcess&) = delete;
  TavrinProcess& operator=(const TavrinProcess&) = delete;

  // The first whole log line containing `needle`, waiting at most `wait`.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds wait = kWait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      for (const std::string& line : lines_) {
        if (line.find(needle) != std::string::npos) return line;
      }
      if (!readSome(deadline)) return std::nullopt;
    }
  }

  // The exit status once the program ended by itself; nullopt when it still runs after `wait`.
  std::optional<int> WaitForExit(std::chrono::milliseconds wait = kWait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (readSome(Clock::now() + std::chrono::milliseconds(200))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      readSome(Clock::now() + std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Sends `signal` to the program; false when it is not running.
  bool Signal(int signal) { return pid_ > 0 && !exited_ && kill(pid_, signal) == 0; }

  // The port of the "listening on HOST:PORT" line; 0 when it never came.
  int Port() {
    auto line = WaitForLine("listening on ");
    if (!line) return 0;
    return std::atoi(line->substr(line->rfind(':') + 1).c_str());
  }

  // The program's peak resident memory so far (VmHWM), in bytes; 0 when it cannot be read.
  std::size_t PeakResidentBytes() const { return statusField("VmHWM:") * 1024; }
  std::size_t ResidentBytes() const { return statusField("VmRSS:") * 1024; }
  std::size_t Threads() const { return statusField("Threads:"); }

  // Whether the program has a library whose file name holds `name` mapped (e.g. "jemalloc").
  bool MapsLibrary(const std::string& name) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.find(name) != std::string::npos) return true;
    }
    return false;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string allOutput() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all + partial_;
  }

 private:
  // The number after `field` in /proc/PID/status; 0 when it cannot be read.
  std::size_t statusField(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    }
    return 0;
  }

  // Reads what is there until `deadline`; false on end of output or time-out.
  bool readSome(Clock::time_point deadline) {
    if (stderr_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{stderr_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(stderr_, buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int stderr_ = -1;
  bool exited_ = false;
  std::vector<std::string> lines_;
  std::string partial_;
};

// A TCP connection to 127.0.0.1:port with bounded reads; from `source` (another loopback
// address, such as "127.0.0.2") when given, its port chosen at connect so that many connections
// from one address find ports; with a receive buffer of `receiveBuffer` bytes when not 0 (a
// reader whose data backs up into the server sooner).
class Loopback {
 public:
  explicit Loopback(int port, const char* source = nullptr, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (source != nullptr) {
      const int one = 1;
      setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Loopback() {
    if (fd_ >= 0) close(fd_);
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Appends what arrives to `buffer`; false on close or time-out.
  bool Receive(std::string& buffer, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
};

// The body of a chunked answer without its framing; what arrived of a cut one.
inline std::string unchunked(std::string_view framed) {
  std::string body;
  for (;;) {
    const std::size_t lineEnd = framed.find("\r\n");
    if (lineEnd == std::string_view::npos) return body;
    const std::size_t size = std::strtoull(std::string(framed.substr(0, lineEnd)).c_str(), nullptr, 16);
    if (size == 0) return body;
    framed.remove_prefix(lineEnd + 2);
    body += framed.substr(0, size);
    if (framed.size() < size + 2) return body;
    framed.remove_prefix(size + 2);
  }
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

// One request from `source` (nullptr: 127.0.0.1) with "Connection: close" (and
// Content-Length when there is a body, plus the lines of `extraHeaders`, each ending in CRLF);
// status 0 when no answer came in time.
inline HttpAnswer httpRequestFrom(const char* source, int port, const std::string& method,
                                  const std::string& target, const std::string& body = "",
                                  const std::string& extraHeaders = "",
                                  std::chrono::milliseconds wait = kWait) {
  HttpAnswer answer;
  Loopback conn(port, source);
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                     "Connection: close\r\n";
  if (!body.empty() || method == "POST") {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!conn.ok() || !conn.Send(head + "\r\n" + body)) return answer;
  std::string raw;
  const auto deadline = Clock::now() + wait;
  while (conn.Receive(raw, deadline)) {
  }
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.size() < 12) return answer;
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    size_t end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t valueStart = line.find_first_not_of(' ', colon + 1);
    answer.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
    pos = end + 2;
  }
  answer.body = raw.substr(headEnd + 4);
  if (answer.headers["transfer-encoding"] == "chunked") answer.body = unchunked(answer.body);
  auto length = answer.headers.find("content-length");
  if (length != answer.headers.end()) {
    answer.body.resize(std::min(answer.body.size(), size_t(std::atoll(length->second.c_str()))));
  }
  return answer;
}

inline HttpAnswer httpRequest(int port, const std::string& method, const std::string& target,
                              const std::string& body = "", const std::string& extraHeaders = "",
                              std::chrono::milliseconds wait = kWait) {
  return httpRequestFrom(nullptr, port, method, target, body, extraHeaders, wait);
}

// One GET with "Connection: close"; status 0 when no answer came in time.
inline HttpAnswer httpGet(int port, const std::string& target,
                          std::chrono::milliseconds wait = kWait) {
  return httpRequest(port, "GET", target, "", "", wait);
}

// A minimal WebSocket client: handshake on "/" (from `source` when given, with the lines of
// `extraHeaders`), masked text frames out, text frames in.
class WsClient {
 public:
  explicit WsClient(int port, const char* source = nullptr, const std::string& extraHeaders = "",
                    int receiveBuffer = 0)
      : conn_(port, source, receiveBuffer) {
    if (!conn_.ok()) return;
    conn_.Send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        extraHeaders + "\r\n");
    const auto deadline = Clock::now() + kWait;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!conn_.Receive(buffer_, deadline)) return;
    }
    size_t headEnd = buffer_.find("\r\n\r\n");
    open_ = buffer_.compare(0, 12, "HTTP/1.1 101") == 0;
    status_ = buffer_.substr(0, buffer_.find("\r\n"));
    buffer_.erase(0, headEnd + 4);
  }
  bool open() const { return open_; }
  // The status line of the handshake's answer ("" when none came).
  const std::string& status() const { return status_; }

  bool SendText(std::string_view text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>((text.size() >> 8) & 0xff);
      frame += static_cast<char>(text.size() & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return conn_.Send(frame);
  }

  // The next whole frame of any kind as (opcode, payload); nullopt once the connection ends or
  // `wait` passes. What is left of a cut frame stays in BufferedBytes.
  std::optional<std::pair<int, std::string>> ReadFrame(std::chrono::milliseconds wait = kWait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (auto frame = takeFrame()) return frame;
      if (!conn_.Receive(buffer_, deadline)) return std::nullopt;
    }
  }
  std::size_t BufferedBytes() const { return buffer_.size(); }

  // The next text message; nullopt on close or time-out. Control frames are skipped.
  std::optional<std::string> ReadText(std::chrono::milliseconds wait = kWait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (auto frame = takeFrame()) {
        if (frame->first == 0x1) return frame->second;
        if (frame->first == 0x8) return std::nullopt;
        continue;
      }
      if (!conn_.Receive(buffer_, deadline)) return std::nullopt;
    }
  }

 private:
  // (opcode, payload) of a whole unfragmented frame at the front of the buffer.
  std::optional<std::pair<int, std::string>> takeFrame() {
    if (buffer_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    int opcode = b[0] & 0x0f;
    uint64_t length = b[1] & 0x7f;
    size_t header = 2;
    if (length == 126) {
      if (buffer_.size() < 4) return std::nullopt;
      length = (uint64_t(b[2]) << 8) | b[3];
      header = 4;
    } else if (length == 127) {
      if (buffer_.size() < 10) return std::nullopt;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
      header = 10;
    }
    if (buffer_.size() < header + length) return std::nullopt;
    std::string payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return std::make_pair(opcode, std::move(payload));
  }

  Loopback conn_;
  std::string buffer_;
  std::string status_;
  bool open_ = false;
};

}  // namespace bridge_test
