#include "tests/support/fixture_http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tavrin_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Passing both end iterators makes texts of different length unequal instead of reading past the
// shorter one. The casts are needed because tolower is undefined for negative char values.
bool equalFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void appendLittleEndian32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A gzip member (RFC 1952) around a raw deflate stream.
std::string gzipBody(const std::string& body) {
  beast::zlib::deflate_stream deflater;
  deflater.reset(6, 15, 8, beast::zlib::Strategy::normal);
  // Room for the worst case plus some slack, so that a single write with finish can take the whole
  // body; the unused tail is cut off afterwards.
  std::string deflated(deflater.upper_bound(body.size()) + 64, '\0');
  beast::zlib::z_params params;
  params.next_in = body.data();
  params.avail_in = body.size();
  params.next_out = deflated.data();
  params.avail_out = deflated.size();
  boost::system::error_code ec;
  deflater.write(params, beast::zlib::Flush::finish, ec);
  deflated.resize(params.total_out);

  // The explicit length keeps the header's zero bytes, at which a plain literal would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += deflated;
  boost::crc_32_type crc;
  // Checksum and size in the trailer describe the uncompressed body, not the deflated bytes.
  crc.process_bytes(body.data(), body.size());
  appendLittleEndian32(out, crc.checksum());
  appendLittleEndian32(out, static_cast<uint32_t>(body.size()));
  return out;
}

FixtureRequest toFixtureRequest(const http::request<http::string_body>& message) {
  FixtureRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // "/feed?a=1" gives path "/feed" and query "a=1". Without a "?" find returns npos, and substr
  // then takes the whole target as the path.
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

// contentLength comes from the caller because it may differ on purpose from the real body size.
// Content-Length, Connection and, for gzip, Content-Encoding are added here, so a response that
// lists them in its own headers would send them twice.
std::string headerBlock(const FixtureResponse& response, std::size_t contentLength,
                        bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (response.gzip) out += "Content-Encoding: gzip\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

std::string FixtureRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFolded(key, name)) return value;
  }
  return {};
}

struct FixtureHttpServer::Impl {
  using Handler = std::function<FixtureResponse(const FixtureRequest&)>;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ip::address address;
  // Written before the accept thread starts and not changed afterwards, so it is read without the
  // lock.
  int port = 0;
  std::thread acceptThread;

  mutable std::mutex mutex;
  std::condition_variable stopped;                     // wakes delayed and stalled responses
  bool stopping = false;                               // guarded by mutex
  std::map<std::string, Handler> handlers;             // guarded by mutex
  // Keyed by path without query; requests that end in a 404 count too.
  std::map<std::string, int> counts;                   // guarded by mutex
  std::map<std::string, FixtureRequest> lastRequests;  // guarded by mutex
  // Descriptors of connections being served. Each is removed under the lock before its socket
  // closes, so stop() cannot shut down a number the system has since given to something else.
  std::set<int> openSockets;                           // guarded by mutex
  int connectionCount = 0;                             // guarded by mutex
  std::vector<std::thread> connectionThreads;          // guarded by mutex

  // Waits up to `delay`; false when the server stops first.
  bool waitUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value: true when stopping, false when the delay has passed.
    // The negation turns that into "go on".
    return !stopped.wait_for(lock, delay, [this] { return stopping; });
  }

  void waitForStop() {
    std::unique_lock lock(mutex);
    stopped.wait(lock, [this] { return stopping; });
  }

  FixtureResponse respond(const FixtureRequest& request) {
    // The handler is copied under the lock and called outside it, so it may block or call the
    // server's own methods without a deadlock, and Handle can replace it meanwhile. The request is
    // recorded first, so the counts already include it while the handler runs.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      ++counts[request.path];
      lastRequests[request.path] = request;
      auto it = handlers.find(request.path);
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      FixtureResponse notFound;
      notFound.status = 404;
      notFound.reason = "Not Found";
      notFound.body = "not found\n";
      return notFound;
    }
    return handler(request);
  }

  // Writes one response; false when the connection must end.
  bool send(tcp::socket& socket, const FixtureResponse& response, bool keepAlive) {
    if (response.delay.count() > 0 && !waitUnlessStopping(response.delay)) return false;
    const std::string body = response.gzip ? gzipBody(response.body) : response.body;
    // An announced length wins over the real one; otherwise this is the size as sent, after
    // compression.
    const std::size_t length =
        response.announcedLength > 0 ? response.announcedLength : body.size();
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(headerBlock(response, length, keepAlive)), ec);
    if (ec) return false;
    if (response.stallBody) {
      // Sends at most half of the announced length, so the client keeps waiting for the rest: a
      // 100-byte body gives 50 bytes, or all 100 when 1000 are announced. The thread then stays
      // here until the server stops, even if the client has left.
      asio::write(socket, asio::buffer(body.substr(0, std::min(body.size(), length / 2))), ec);
      waitForStop();
      return false;
    }
    std::size_t sent = 0;
    while (sent < length) {
      // A 10-byte body with 25 announced goes out as 10, 10 and 5 bytes. An empty body is replaced
      // by "x", since pieces of length zero would never end the loop.
      const std::string_view piece = body.empty() ? std::string_view("x") : std::string_view(body);
      const std::size_t n = std::min(piece.size(), length - sent);
      asio::write(socket, asio::buffer(piece.data(), n), ec);
      if (ec) return false;
      sent += n;
    }
    return keepAlive;
  }

  void serveConnection(tcp::socket socket) {
    // Lives as long as the connection because a read may already take in bytes of the next
    // request, which the next turn needs.
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> message;
      boost::system::error_code ec;
      http::read(socket, buffer, message, ec);
      if (ec) break;
      const FixtureResponse response = respond(toFixtureRequest(message));
      if (!send(socket, response, message.keep_alive())) break;
    }
    // Erasing and closing under one lock keeps stop() from seeing a descriptor that is already
    // closed.
    std::lock_guard lock(mutex);
    openSockets.erase(socket.native_handle());
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  void acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      // Checked under the same lock that registers the socket. Either stop() finds the new
      // descriptor in openSockets, or this loop sees the flag and drops the connection, as it does
      // with the one stop() makes to wake it.
      if (stopping) return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);  // no 40 ms waits between header and body
      openSockets.insert(socket.native_handle());
      ++connectionCount;
      // Threads of finished connections stay in the list until stop() joins them.
      connectionThreads.emplace_back(
          [this, s = std::move(socket)]() mutable { serveConnection(std::move(s)); });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // Unblocks reads and writes in connection threads without touching their socket objects.
      for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
    }
    stopped.notify_all();
    // Wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(address, static_cast<uint16_t>(port)), ec);
    acceptThread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(connectionThreads);
    }
    for (auto& thread : threads) thread.join();
  }
};

FixtureHttpServer::FixtureHttpServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->address = asio::ip::make_address(address);
  const tcp::endpoint endpoint(impl_->address, 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FixtureHttpServer::~FixtureHttpServer() { impl_->stop(); }

void FixtureHttpServer::Serve(const std::string& path, FixtureResponse response) {
  // The lambda owns the response and returns a copy for each request.
  Handle(path, [response = std::move(response)](const FixtureRequest&) { return response; });
}

void FixtureHttpServer::Handle(const std::string& path,
                               std::function<FixtureResponse(const FixtureRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

std::string FixtureHttpServer::Url(std::string_view pathAndQuery) const {
  return "http://" + impl_->address.to_string() + ":" + std::to_string(impl_->port) +
         std::string(pathAndQuery);
}

int FixtureHttpServer::port() const { return impl_->port; }

int FixtureHttpServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

// The connection stop() makes to wake the accept loop is not counted.
int FixtureHttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connectionCount;
}

std::optional<FixtureRequest> FixtureHttpServer::LastRequest(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->lastRequests.find(path);
  if (it == impl_->lastRequests.end()) return std::nullopt;
  return it->second;
}

// The title goes into the XML unescaped, so it must not contain bare "<" or "&".
FixtureResponse oneItemFeed(const std::string& title) {
  FixtureResponse response;
  response.headers = {{"Content-Type", "application/rss+xml"}};
  response.body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                  "</title><link>http://127.0.0.1/</link><description>d</description>"
                  "<item><title>only item</title><link>http://127.0.0.1/i</link></item>"
                  "</channel></rss>";
  return response;
}

}  // namespace tavrin_test
