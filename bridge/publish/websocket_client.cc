#include "bridge/publish/websocket_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <string>

namespace bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A relay's messages are small; a bigger one is a broken or hostile relay.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

// How often a wait looks at its stop token.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// Runs `ioc` until `done()`, `deadline` or a stop; false when the deadline or the stop came
// first.
template <class Done>
bool runUntil(asio::io_context& ioc, Clock::time_point deadline, const std::stop_token& stop,
              Done done) {
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline || stop.stop_requested()) return false;
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::min<Clock::duration>(deadline - now, kStopCheck));
  }
  return true;
}

nostr::Error failed(const RelayUrl& url, std::string_view step, const beast::error_code& ec) {
  return nostr::Error::New(url.text + ": " + std::string(step) + ": " + ec.message());
}

struct Io {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

// Plain or TLS: the WebSocket stream over the layer the URL asks for.
template <class Layer>
class BeastConnection final : public RelayConnection {
 public:
  template <class... Args>
  BeastConnection(std::unique_ptr<Io> io, std::chrono::milliseconds timeout, std::stop_token stop,
                  Args&&... layer)
      : io_(std::move(io)),
        timeout_(timeout),
        stop_(std::move(stop)),
        ws_(std::forward<Args>(layer)...) {}

  ~BeastConnection() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // The outstanding read ends with the close; its handler must not outlive this.
    io_->ioc.restart();
    io_->ioc.run_for(std::chrono::seconds(1));
  }

  Layer& layer() { return ws_.next_layer(); }
  websocket::stream<Layer>& ws() { return ws_; }
  asio::io_context& ioc() { return io_->ioc; }
  const std::stop_token& stop() const { return stop_; }

  // Starts the read that stays outstanding for as long as the connection lives.
  void StartReading() {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.text(true);
    readNext();
  }

  nostr::Status Send(std::string_view text) override {
    if (error_) return nostr::Fail(*error_);
    bool done = false;
    beast::error_code result;
    ws_.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!runUntil(io_->ioc, Clock::now() + timeout_, stop_, [&] { return done; })) {
      // The write holds the buffer: close, and let it end before the text goes.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      runUntil(io_->ioc, Clock::now() + timeout_, {}, [&] { return done; });
      error_ = "the relay stopped reading";
      return nostr::Fail(*error_);
    }
    if (result) {
      error_ = "write: " + result.message();
      return nostr::Fail(*error_);
    }
    return {};
  }

  nostr::Result<std::optional<std::string>> Receive(std::chrono::milliseconds wait) override {
    runUntil(io_->ioc, Clock::now() + wait, stop_, [&] { return !inbox_.empty() || error_; });
    if (!inbox_.empty()) {
      std::string message = std::move(inbox_.front());
      inbox_.pop_front();
      return message;
    }
    if (error_) return nostr::Fail(*error_);
    return std::optional<std::string>();
  }

 private:
  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        error_ = "read: " + ec.message();
        return;
      }
      inbox_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      readNext();
    });
  }

  std::unique_ptr<Io> io_;
  std::chrono::milliseconds timeout_;
  std::stop_token stop_;
  websocket::stream<Layer> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  std::optional<std::string> error_;
};

using PlainConnection = BeastConnection<beast::tcp_stream>;
// asio's TLS stream rather than beast::ssl_stream, whose teardown clang finds ambiguous.
using TlsConnection = BeastConnection<asio::ssl::stream<beast::tcp_stream>>;

// The resolved addresses the guard lets through; an error naming the first refused when none.
nostr::Result<std::vector<tcp::endpoint>> allowedEndpoints(const RelayUrl& url,
                                                           const tcp::resolver::results_type& found,
                                                           const feeds::AddressCheck& check) {
  std::vector<tcp::endpoint> allowed;
  std::string refused;
  for (const auto& entry : found) {
    const tcp::endpoint endpoint = entry.endpoint();
    if (!check || check(*endpoint.data())) {
      allowed.push_back(endpoint);
    } else if (refused.empty()) {
      refused = feeds::addressText(*endpoint.data());
    }
  }
  if (allowed.empty()) {
    return nostr::Fail(url.text + ": the address " + refused +
                       " is not public (FETCH_ADDRESSES=any allows it)");
  }
  return allowed;
}

// Runs the step under way until it is done, its deadline passes or a stop comes; in the last
// two cases closes the socket, so that it ends (with an error) at once.
void finish(asio::io_context& ioc, beast::tcp_stream& tcpLayer, Clock::time_point deadline,
            const std::stop_token& stop, const bool& done) {
  if (runUntil(ioc, deadline, stop, [&] { return done; })) return;
  tcpLayer.close();
  runUntil(ioc, Clock::now() + std::chrono::seconds(1), {}, [&] { return done; });
}

template <class Connection>
nostr::Status connectAndHandshake(Connection& connection, const RelayUrl& url,
                                  const feeds::AddressCheck& check, Clock::time_point deadline) {
  asio::io_context& ioc = connection.ioc();
  tcp::resolver resolver(ioc);
  bool done = false;
  beast::error_code result;
  tcp::resolver::results_type found;
  resolver.async_resolve(url.host, url.port, [&](beast::error_code ec, auto results) {
    result = ec;
    found = std::move(results);
    done = true;
  });
  const std::stop_token& stop = connection.stop();
  if (!runUntil(ioc, deadline, stop, [&] { return done; })) {
    resolver.cancel();
    runUntil(ioc, Clock::now() + std::chrono::seconds(1), {}, [&] { return done; });
    return nostr::Fail(url.text + ": the name lookup took too long");
  }
  if (result) return std::unexpected(failed(url, "lookup", result));
  auto endpoints = allowedEndpoints(url, found, check);
  if (!endpoints) return std::unexpected(endpoints.error());

  auto& tcpLayer = beast::get_lowest_layer(connection.ws());
  tcpLayer.expires_at(deadline);
  done = false;
  tcpLayer.async_connect(*endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
    result = ec;
    done = true;
  });
  finish(ioc, tcpLayer, deadline, stop, done);
  if (!done || result) return std::unexpected(failed(url, "connect", result));

  if constexpr (std::is_same_v<Connection, TlsConnection>) {
    auto& tls = connection.layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      return nostr::Fail(url.text + ": the TLS host name was refused");
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    done = false;
    tls.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    finish(ioc, tcpLayer, deadline, stop, done);
    if (!done || result) return std::unexpected(failed(url, "TLS handshake", result));
  }

  const bool defaultPort = url.port == (url.tls ? "443" : "80");
  const bool v6 = url.host.find(':') != std::string::npos;
  const std::string host =
      (v6 ? "[" + url.host + "]" : url.host) + (defaultPort ? "" : ":" + url.port);
  done = false;
  connection.ws().async_handshake(host, url.target, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  finish(ioc, tcpLayer, deadline, stop, done);
  if (!done || result) return std::unexpected(failed(url, "WebSocket handshake", result));
  // From here on the stream's own timeouts govern (pings on an idle connection).
  tcpLayer.expires_never();
  connection.ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  connection.StartReading();
  return {};
}

}  // namespace

nostr::Result<std::unique_ptr<RelayConnection>> WebSocketDialer::Open(const RelayUrl& url,
                                                                      std::stop_token stop) {
  const Clock::time_point deadline = Clock::now() + timeout_;
  auto io = std::make_unique<Io>();
  if (url.tls) {
    io->tls.set_default_verify_paths();
    io->tls.set_verify_mode(asio::ssl::verify_peer);
    asio::io_context& ioc = io->ioc;
    asio::ssl::context& tls = io->tls;
    auto connection = std::make_unique<TlsConnection>(std::move(io), timeout_, stop, ioc, tls);
    if (auto opened = connectAndHandshake(*connection, url, check_, deadline); !opened) {
      return std::unexpected(opened.error());
    }
    return connection;
  }
  asio::io_context& ioc = io->ioc;
  auto connection = std::make_unique<PlainConnection>(std::move(io), timeout_, stop, ioc);
  if (auto opened = connectAndHandshake(*connection, url, check_, deadline); !opened) {
    return std::unexpected(opened.error());
  }
  return connection;
}

}  // namespace bridge
