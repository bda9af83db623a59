/*
 * Splits the URL by hand, sends one request over a new connection and returns status and body.
 * Refused URLs and exceptions from connecting, writing or reading do not reach the caller: they
 * come back as status 0 with a text in error.
 */
#include "tests/support/http_call.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpCallResult httpCall(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body, std::chrono::milliseconds timeout) {
  HttpCallResult result;
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return {0, {}, "not an http URL: " + url};
  const std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return {0, {}, "not a loopback URL: " + url};
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    // Connects to the IPv4 address even for "localhost", so no name lookup takes place; the Host
    // header still carries the name from the URL. A port that is not a number throws here and ends
    // up in error.
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(port))));
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, authority);
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    // Derives Content-Length from the body, so it must come after the body is set.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    result.status = static_cast<int>(response.result_int());
    result.body = response.body();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

}  // namespace tavrin_test
