#include "tests/support/crowd_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <thread>

namespace tavrin_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

std::vector<std::string> loopbackAddresses(std::size_t count) {
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < count; ++i) {
    addresses.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  }
  return addresses;
}

struct CrowdServer::Impl {
  struct Connection : std::enable_shared_from_this<Connection> {
    Impl& server;
    tcp::socket socket;
    std::array<char, 4096> buffer{};
    std::string received;
    bool waiting = false;  // a request waits for its answer
    asio::steady_timer trickle;

    Connection(Impl& s, tcp::socket sock) : server(s), socket(std::move(sock)), trickle(s.io) {}

    void read() {
      socket.async_read_some(asio::buffer(buffer),
                             [self = shared_from_this()](boost::system::error_code ec,
                                                         std::size_t n) { self->got(ec, n); });
    }

    void got(boost::system::error_code ec, std::size_t n) {
      if (ec) {
        if (waiting) {
          server.closedEarly.fetch_add(1);
          server.leaveWaiting();
          waiting = false;
        }
        trickle.cancel();
        return;
      }
      received.append(buffer.data(), n);
      while (!waiting) {
        const std::size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos) break;
        received.erase(0, end + 4);
        waiting = true;
        server.arrived(shared_from_this());
      }
      read();  // also while an answer is held, to see the client leave
    }

    void answer() {
      if (!waiting || !socket.is_open()) return;
      const std::string& body = server.options.body;
      if (server.options.trickle.count() > 0) {
        auto head = std::make_shared<std::string>(
            "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: 100000000"
            "\r\n\r\n");
        asio::async_write(
            socket, asio::buffer(*head),
            [self = shared_from_this(), head](boost::system::error_code ec, std::size_t) {
              if (!ec) self->drip();
            });
        return;
      }
      auto reply = std::make_shared<std::string>(
          "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      asio::async_write(socket, asio::buffer(*reply),
                        [self = shared_from_this(), reply](boost::system::error_code, std::size_t) {
                          if (self->waiting) self->server.leaveWaiting();
                          self->waiting = false;
                        });
    }

    void drip() {
      trickle.expires_after(server.options.trickle);
      trickle.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || !self->socket.is_open()) return;
        static const char kByte = ' ';
        asio::async_write(self->socket, asio::buffer(&kByte, 1),
                          [self](boost::system::error_code written, std::size_t) {
                            if (!written) self->drip();
                          });
      });
    }
  };

  const CrowdOptions options;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> origins;  // "http://ADDRESS:PORT"
  std::thread thread;

  // io thread only
  bool holding = false;
  std::vector<std::weak_ptr<Connection>> held;

  std::atomic<int> requests{0};
  std::atomic<int> connections{0};
  std::atomic<int> waitingNow{0};
  std::atomic<int> mostWaiting{0};
  std::atomic<int> closedEarly{0};

  explicit Impl(CrowdOptions given) : options(std::move(given)) {
    holding = options.hold || options.holdUntil > 0;
    for (const std::string& address : options.addresses) {
      auto acceptor = std::make_unique<tcp::acceptor>(io);
      const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
      acceptor->open(endpoint.protocol());
      acceptor->set_option(asio::socket_base::reuse_address(true));
      acceptor->bind(endpoint);
      acceptor->listen(asio::socket_base::max_listen_connections);
      origins.push_back("http://" + address + ":" +
                        std::to_string(acceptor->local_endpoint().port()));
      accept(*acceptor);
      acceptors.push_back(std::move(acceptor));
    }
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    thread.join();
  }

  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      connections.fetch_add(1);
      std::make_shared<Connection>(*this, std::move(socket))->read();
      accept(acceptor);
    });
  }

  void arrived(const std::shared_ptr<Connection>& connection) {
    const int count = requests.fetch_add(1) + 1;
    const int now = waitingNow.fetch_add(1) + 1;
    int most = mostWaiting.load();
    while (now > most && !mostWaiting.compare_exchange_weak(most, now)) {
    }
    if (holding && options.holdUntil > 0 && static_cast<std::size_t>(count) >= options.holdUntil) {
      release();
    }
    if (holding) {
      held.push_back(connection);
    } else {
      connection->answer();
    }
  }

  void leaveWaiting() { waitingNow.fetch_sub(1); }

  void release() {
    holding = false;
    auto all = std::move(held);
    held.clear();
    for (auto& weak : all) {
      if (auto connection = weak.lock()) connection->answer();
    }
  }
};

CrowdServer::CrowdServer(CrowdOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

CrowdServer::~CrowdServer() = default;

std::string CrowdServer::Url(std::size_t index, const std::string& pathAndQuery) const {
  return impl_->origins.at(index) + pathAndQuery;
}

std::string CrowdServer::UrlAs(const std::string& name, const std::string& pathAndQuery) const {
  const std::string& origin = impl_->origins.at(0);
  return "http://" + name + ".localhost" + origin.substr(origin.rfind(':')) + pathAndQuery;
}

std::size_t CrowdServer::AddressCount() const { return impl_->origins.size(); }

void CrowdServer::Release() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->release(); });
}

int CrowdServer::Requests() const { return impl_->requests.load(); }
int CrowdServer::Connections() const { return impl_->connections.load(); }
int CrowdServer::MostWaiting() const { return impl_->mostWaiting.load(); }
int CrowdServer::Waiting() const { return impl_->waitingNow.load(); }
int CrowdServer::ClosedEarly() const { return impl_->closedEarly.load(); }

}  // namespace tavrin_test
