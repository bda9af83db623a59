/*
 * Drives Boost.Asio and Beast from blocking calls: each operation starts asynchronously, and
 * runUntil then runs the object's own io_context until the handler sets a flag or time runs out.
 * One client speaks WebSocket through Beast; a second layer sends plain TCP bytes, and a third
 * builds and parses WebSocket frames by hand on top of it, so that tests can send malformed
 * traffic. A single HTTP exchange is offered as a free function. No background thread exists, so
 * network events are handled only while one of these calls runs.
 */
#include "tests/support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <random>

namespace tavrin_test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs `ioc` until `done()` holds or `timeout` passes; true when done.
template <typename Done>
bool runUntil(net::io_context& ioc, Done done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // A context that ran out of work in an earlier call stays stopped, and would run no handler
  // until restarted.
  ioc.restart();
  while (!done()) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    ioc.run_one_for(left);
    // The context stops when no operation is left. If one more poll runs nothing and done() still
    // fails, the result is false at once, before the deadline.
    if (ioc.stopped()) {
      if (done()) return true;
      ioc.restart();
      // Nothing pending can make progress: wait out a little and look again.
      if (ioc.poll() == 0 && !done()) return false;
    }
  }
  return true;
}

tcp::endpoint parseEndpoint(const std::string& addr) {
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:8080" gives
  // host "::1" and port 8080. The host must be a numeric address, because make_address does not
  // resolve names.
  std::size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // A wildcard address is one to listen on, so the matching loopback address is used to connect.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  auto port = static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)));
  return tcp::endpoint(net::ip::make_address(host), port);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- WsClient --------------------------------------------------------------------------------

struct WsClient::Impl {
  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  // Set from the start of a read until Receive collects its result. Beast allows one pending read
  // per stream, so this flag prevents a second.
  bool reading = false;
  bool readDone = false;
  boost::system::error_code readError;
  bool closed = false;

  // The handler writes to members rather than locals because the read may outlive the call that
  // started it: a Receive that times out leaves it pending, and a later call collects it.
  void startRead() {
    reading = true;
    readDone = false;
    ws.async_read(buffer, [this](const boost::system::error_code& error, std::size_t) {
      readDone = true;
      readError = error;
    });
  }

  bool write(std::string_view bytes, bool text) {
    ws.text(text);
    bool done = false;
    boost::system::error_code result;
    ws.async_write(net::buffer(bytes.data(), bytes.size()),
                   [&](const boost::system::error_code& error, std::size_t) {
                     done = true;
                     result = error;
                   });
    // Running the context here may also finish a pending read. Its message then waits in the
    // buffer, and the next Receive returns it without reading again.
    return runUntil(
               ioc, [&] { return done; }, kWaitLimit) &&
           !result;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  boost::system::error_code ignored;
  // Drops the TCP connection without a WebSocket close frame. Closing aborts a pending read, and
  // the poll below runs its handler while the Impl it points to still exists.
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->ioc.restart();
  impl_->ioc.poll();
}

std::unique_ptr<WsClient> WsClient::Connect(const std::string& addr, std::string* error,
                                            const Headers& headers, const std::string& target) {
  auto impl = std::make_unique<Impl>();
  auto fail = [&](const std::string& why) -> std::unique_ptr<WsClient> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  bool done = false;
  boost::system::error_code result;
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(kWaitLimit);
  lowest.async_connect(parseEndpoint(addr), [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  if (!runUntil(
          impl->ioc, [&] { return done; }, kWaitLimit) ||
      result) {
    return fail("connect: " + result.message());
  }
  // The TCP stream's timer served the connect. It must be off before the WebSocket layer takes
  // over with its own timeouts, or it would later cut a healthy connection.
  lowest.expires_never();
  // Limits the handshake, but sets no idle timeout and sends no keep-alive pings, so a silent
  // connection stays open.
  impl->ws.set_option(
      websocket::stream_base::timeout{kWaitLimit, websocket::stream_base::none(), false});
  // Must be set before the handshake, which calls it to fill in the upgrade request. The headers
  // are captured by copy because the stream keeps the decorator.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  done = false;
  impl->ws.async_handshake(addr, target, [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  if (!runUntil(
          impl->ioc, [&] { return done; }, kWaitLimit) ||
      result) {
    return fail("handshake: " + result.message());
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::SendText(std::string_view text) { return impl_->write(text, true); }
bool WsClient::SendBinary(std::string_view bytes) { return impl_->write(bytes, false); }

std::optional<std::string> WsClient::Receive(std::chrono::milliseconds timeout) {
  // No value means either a timeout or the end of the connection; Closed() tells them apart. After
  // a timeout the read stays pending, so no message is lost. An empty message is returned as an
  // empty string.
  if (impl_->closed) return std::nullopt;
  if (!impl_->reading) impl_->startRead();
  if (!runUntil(
          impl_->ioc, [&] { return impl_->readDone; }, timeout))
    return std::nullopt;
  impl_->reading = false;
  if (impl_->readError) {
    impl_->closed = true;
    return std::nullopt;
  }
  std::string message = beast::buffers_to_string(impl_->buffer.data());
  // Reads append to the buffer, so without this the next message would begin with this one.
  impl_->buffer.consume(impl_->buffer.size());
  return message;
}

std::vector<std::string> WsClient::ReceiveMany(std::size_t count,
                                               std::chrono::milliseconds timeout) {
  std::vector<std::string> messages;
  // One deadline covers the whole batch, and each Receive gets what is left of it. The result may
  // be shorter than count after a timeout or a close.
  auto deadline = Clock::now() + timeout;
  while (messages.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    auto message = Receive(left);
    if (!message) break;
    messages.push_back(std::move(*message));
  }
  return messages;
}

bool WsClient::Close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) {
  bool done = false;
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  impl_->ws.async_close(why, [&](const boost::system::error_code&) { done = true; });
  // A pending read must finish as well, since its handler runs on the same context. The client
  // counts as closed even when the wait times out, and Receive then returns nothing.
  bool closed = runUntil(
      impl_->ioc, [&] { return done && (!impl_->reading || impl_->readDone); }, timeout);
  impl_->closed = true;
  return closed;
}

std::optional<int> WsClient::CloseCode() const {
  if (!impl_->closed) return std::nullopt;
  int code = impl_->ws.reason().code;
  // Beast reports 0 when no close code arrived; 1005 is the code RFC 6455 reserves for that case.
  return code == 0 ? 1005 : code;
}

bool WsClient::Closed() const { return impl_->closed; }

std::string WsClient::LocalAddress() const {
  boost::system::error_code error;
  auto endpoint = beast::get_lowest_layer(impl_->ws).socket().local_endpoint(error);
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// --- RawTcp ----------------------------------------------------------------------------------

struct RawTcp::Impl {
  net::io_context ioc;
  tcp::socket socket{ioc};
  bool peerClosed = false;
  std::array<char, 65536> chunk{};

  // One read of whatever arrives; "" on timeout or end of stream.
  std::string readOnce(std::chrono::milliseconds timeout) {
    bool done = false;
    std::size_t got = 0;
    boost::system::error_code result;
    socket.async_read_some(net::buffer(chunk),
                           [&](const boost::system::error_code& e, std::size_t n) {
                             done = true;
                             got = n;
                             result = e;
                           });
    if (!runUntil(
            ioc, [&] { return done; }, timeout)) {
      // The handler refers to this call's locals, so after a timeout the read is cancelled and the
      // context run again to let it finish before they go away. The cancellation does not mark the
      // peer as closed.
      socket.cancel();
      runUntil(
          ioc, [&] { return done; }, kWaitLimit);
    } else if (result) {
      // Every read error that arrives in time counts as closed, a reset as well as an orderly end.
      peerClosed = true;
    }
    return std::string(chunk.data(), got);
  }
};

RawTcp::RawTcp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawTcp::~RawTcp() = default;

std::unique_ptr<RawTcp> RawTcp::Connect(const std::string& addr) {
  auto impl = std::make_unique<Impl>();
  bool done = false;
  boost::system::error_code result;
  impl->socket.async_connect(parseEndpoint(addr), [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  if (!runUntil(
          impl->ioc, [&] { return done; }, kWaitLimit) ||
      result)
    return nullptr;
  return std::unique_ptr<RawTcp>(new RawTcp(std::move(impl)));
}

bool RawTcp::Send(std::string_view bytes) {
  bool done = false;
  boost::system::error_code result;
  net::async_write(impl_->socket, net::buffer(bytes.data(), bytes.size()),
                   [&](const boost::system::error_code& e, std::size_t) {
                     done = true;
                     result = e;
                   });
  // True means that the whole text was handed to the socket, not that the peer has read it.
  return runUntil(
             impl_->ioc, [&] { return done; }, kWaitLimit) &&
         !result;
}

std::string RawTcp::ReceiveSome(std::chrono::milliseconds timeout) {
  return impl_->readOnce(timeout);
}

std::string RawTcp::ReceiveUntilClosed(std::chrono::milliseconds timeout) {
  std::string all;
  auto deadline = Clock::now() + timeout;
  // A timeout returns what has arrived so far; PeerClosed() tells whether the end was really
  // reached.
  while (!impl_->peerClosed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    all += impl_->readOnce(left);
  }
  return all;
}

bool RawTcp::PeerClosed() const { return impl_->peerClosed; }

bool RawTcp::ReceiveUntil(std::string_view marker, std::string& out,
                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Searches the whole text each time, so a marker split between two reads is found. Bytes after
  // the marker stay in out, and text already there counts: if it holds the marker, nothing is
  // read.
  while (out.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero() || impl_->peerClosed) return false;
    out += impl_->readOnce(left);
  }
  return true;
}

// --- RawWebSocket ----------------------------------------------------------------------------

RawWebSocket::RawWebSocket(std::unique_ptr<RawTcp> tcp) : tcp_(std::move(tcp)) {}

std::unique_ptr<RawWebSocket> RawWebSocket::Connect(const std::string& addr) {
  auto tcp = RawTcp::Connect(addr);
  if (!tcp) return nullptr;
  tcp->Send("GET / HTTP/1.1\r\nHost: " + addr +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string answer;
  // Only the status line decides whether the upgrade worked; the accept key in the answer is not
  // compared.
  if (!tcp->ReceiveUntil("\r\n\r\n", answer) || !answer.starts_with("HTTP/1.1 101")) {
    return nullptr;
  }
  auto socket = std::unique_ptr<RawWebSocket>(new RawWebSocket(std::move(tcp)));
  // The server may send its first frames together with the handshake answer. They are kept for
  // ReceiveFrame, which would otherwise lose them or start in the middle of a frame.
  socket->buffered_ = answer.substr(answer.find("\r\n\r\n") + 4);
  return socket;
}

// Builds the RFC 6455 header without the mask key. With fin and masked set and opcode 1, length 5
// gives 81 85, and length 300 gives 81 FE 01 2C. Above 65535 the length takes eight bytes, high
// byte first. The opcode is not checked, so 0x41 also sets a reserved bit.
static std::string frameHeader(uint8_t opcode, uint64_t length, bool fin, bool masked) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  uint8_t maskBit = masked ? 0x80 : 0;
  if (length < 126) {
    out += static_cast<char>(maskBit | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string RawWebSocket::EncodeFrame(uint8_t opcode, std::string_view payload, bool fin,
                                      bool masked) {
  std::string frame = frameHeader(opcode, payload.size(), fin, masked);
  if (masked) {
    // A fixed mask gives the same bytes for the same input: a final masked text frame "Hi" is 81
    // 82 12 34 56 78 5A 5D.
    static constexpr char kMask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(kMask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ kMask[i % 4];
  } else {
    frame += payload;
  }
  return frame;
}

bool RawWebSocket::SendFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  return tcp_->Send(EncodeFrame(opcode, payload, fin, masked));
}

bool RawWebSocket::SendBytes(std::string_view bytes) { return tcp_->Send(bytes); }

bool RawWebSocket::SendHeaderOnly(uint8_t opcode, uint64_t length) {
  // Announces a payload and sends none, so a huge length costs no memory here. Payload sent later
  // through SendBytes must be masked with these same four bytes.
  return tcp_->Send(frameHeader(opcode, length, true, true) + std::string("\x12\x34\x56\x78", 4));
}

// Returns raw frames: control frames are included, fragments are not joined and pings get no
// answer. Bytes of an incomplete frame stay buffered for the next call.
std::optional<Frame> RawWebSocket::ReceiveFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (buffered_.size() >= 2) {
      // Without the cast a signed char above 0x7F would extend its sign and spoil the length.
      auto byte = [&](std::size_t i) { return static_cast<uint8_t>(buffered_[i]); };
      uint64_t length = byte(1) & 0x7F;
      std::size_t at = 2;
      bool complete = true;
      // The header 81 7E 01 2C gives length 300 with the payload at offset 4, so the frame is
      // complete at 304 buffered bytes. No room is left for a mask key, as servers send unmasked
      // frames.
      if (length == 126) {
        complete = buffered_.size() >= 4;
        if (complete) length = (uint64_t{byte(2)} << 8) | byte(3);
        at = 4;
      } else if (length == 127) {
        complete = buffered_.size() >= 10;
        if (complete) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        }
        at = 10;
      }
      if (complete && buffered_.size() >= at + length) {
        Frame frame{(byte(0) & 0x80) != 0, static_cast<uint8_t>(byte(0) & 0x0F),
                    buffered_.substr(at, length)};
        buffered_.erase(0, at + length);
        return frame;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked after parsing, so frames that arrived before the peer closed are still delivered.
    if (left <= std::chrono::milliseconds::zero() || tcp_->PeerClosed()) return std::nullopt;
    buffered_ += tcp_->ReceiveSome(left);
  }
}

bool RawWebSocket::WaitForDisconnect(std::chrono::milliseconds timeout) {
  // Whatever arrives while waiting is discarded, so frames of interest must be received first.
  tcp_->ReceiveUntilClosed(timeout);
  return tcp_->PeerClosed();
}

// --- HTTP ------------------------------------------------------------------------------------

std::vector<std::string> HttpResult::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

std::string HttpResult::Header(std::string_view name) const {
  auto values = HeaderValues(name);
  // An absent header and one with an empty value both give an empty string.
  return values.empty() ? std::string() : values.front();
}

HttpResult HttpRequest(const std::string& addr, const std::string& method,
                       const std::string& target, const Headers& headers, const std::string& body,
                       std::chrono::milliseconds timeout) {
  HttpResult result;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Set once, so connect, write and read share this one deadline, although each runUntil below is
  // given the full timeout again. A failure at any step returns the result unfilled.
  stream.expires_after(timeout);
  bool done = false;
  boost::system::error_code error;
  stream.async_connect(parseEndpoint(addr), [&](const boost::system::error_code& e) {
    done = true;
    error = e;
  });
  if (!runUntil(
          ioc, [&] { return done; }, timeout) ||
      error)
    return result;

  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, addr);
  // insert adds a field and does not replace one, so repeated names are all sent, and a Host among
  // the headers comes in addition to the one above.
  for (const auto& [name, value] : headers) request.insert(name, value);
  // prepare_payload sets Content-Length. A POST gets it even without a body, as "Content-Length:
  // 0".
  if (!body.empty() || method == "POST") {
    request.body() = body;
    request.prepare_payload();
  }
  done = false;
  http::async_write(stream, request, [&](const boost::system::error_code& e, std::size_t) {
    done = true;
    error = e;
  });
  if (!runUntil(
          ioc, [&] { return done; }, timeout) ||
      error)
    return result;

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67108864 bytes. A larger body makes the read fail, and the result then stays
  // unfilled.
  parser.body_limit(64 << 20);
  // An answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for one.
  parser.skip(method == "HEAD");
  done = false;
  http::async_read(stream, buffer, parser, [&](const boost::system::error_code& e, std::size_t) {
    done = true;
    error = e;
  });
  if (!runUntil(
          ioc, [&] { return done; }, timeout) ||
      error)
    return result;
  auto& response = parser.get();
  result.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  result.body = response.body();
  return result;
}

}  // namespace tavrin_test
