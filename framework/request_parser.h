#pragma once
// The reader of one HTTP request for the sessions: Beast's request parser with a string body,
// plus a bound on the number of header fields (trailer fields of a chunked body count too) and
// on the size of each, reported as http::error::header_limit. Beast's own field store throws
// on a name or value of 65,534 bytes or more; a field that large never reaches it from here.
// Includes Beast, so only http_session.cc includes it.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>

namespace quobin {

struct RequestBounds {
  std::size_t headBytes = 0;  // the request line and the header fields, and so each field
  std::size_t fields = 0;     // header and trailer fields together
  std::uint64_t bodyBytes = 0;
};

class BoundedRequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  explicit BoundedRequestParser(const RequestBounds& bounds);

  // The request read; call once, after a read without error.
  Message release() { return std::move(message_); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& error) override;
  void on_response_impl(int, string_view, int, error_code& error) override;
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& error) override;
  void on_header_impl(error_code& error) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                         error_code& error) override;
  std::size_t on_body_impl(string_view body, error_code& error) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& error) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body,
                                 error_code& error) override;
  void on_finish_impl(error_code& error) override;

  const std::size_t maxFields_;
  std::size_t fields_ = 0;
  Message message_;
  boost::beast::http::string_body::reader body_{message_.base(), message_.body()};
};

}  // namespace quobin
