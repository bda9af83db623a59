#pragma once
// A local HTTP/1.1 server for thousands of clients at once, on one thread: listens on several
// loopback addresses (127.0.0.0/8, a port each), answers every request with the same small
// body, keeps connections alive, and can hold answers (until released, or until a number of
// requests has arrived) or trickle a body that never ends. It counts what clients do: requests,
// connections, the most requests waiting for their answer at once, connections the client
// closed before its answer. Every public member is safe from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrin_test {

struct CrowdOptions {
  std::vector<std::string> addresses{"127.0.0.1"};
  std::string body = "<rss version=\"2.0\"><channel><title>Crowd</title></channel></rss>";
  bool hold = false;          // hold every answer until Release
  std::size_t holdUntil = 0;  // or until this many requests have arrived (0: no such bound)
  // Above zero: send the headers, then one byte of the body per interval, for ever.
  std::chrono::milliseconds trickle{0};
};

// Loopback addresses 127.0.B.C counting from 127.0.1.1, `count` of them.
std::vector<std::string> loopbackAddresses(std::size_t count);

class CrowdServer {
 public:
  explicit CrowdServer(CrowdOptions options = {});
  ~CrowdServer();
  CrowdServer(const CrowdServer&) = delete;
  CrowdServer& operator=(const CrowdServer&) = delete;

  // "http://ADDRESS:PORT" + pathAndQuery for the `index`th address.
  std::string Url(std::size_t index, const std::string& pathAndQuery) const;
  // The same server under another name that resolves to 127.0.0.1 ("name.localhost").
  std::string UrlAs(const std::string& name, const std::string& pathAndQuery) const;
  std::size_t AddressCount() const;

  void Release();  // answers what is held and holds no more

  int Requests() const;
  int Connections() const;  // accepted so far
  int MostWaiting() const;  // requests waiting for their answer at once, at most
  int Waiting() const;      // requests waiting for their answer now
  int ClosedEarly() const;  // connections the client closed before its answer ended

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin_test
