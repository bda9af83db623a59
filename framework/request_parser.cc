#include "framework/request_parser.h"

#include <limits>

namespace quobin {

namespace http = boost::beast::http;

namespace {

// Beast stores a field's name and value lengths, each plus two, in 16 bits.
constexpr std::size_t kStorableField = std::numeric_limits<std::uint16_t>::max() - 2;

}  // namespace

BoundedRequestParser::BoundedRequestParser(const RequestBounds& bounds)
    : maxFields_(bounds.fields) {
  header_limit(static_cast<std::uint32_t>(bounds.headBytes));
  body_limit(bounds.bodyBytes);
}

void BoundedRequestParser::on_request_impl(http::verb method, string_view methodText,
                                           string_view target, int version, error_code& error) {
  message_.target(target);
  if (method != http::verb::unknown) {
    message_.method(method);
  } else {
    message_.method_string(methodText);
  }
  message_.version(version);
  error = {};
}

// A request parser never sees a status line.
void BoundedRequestParser::on_response_impl(int, string_view, int, error_code& error) {
  error = {};
}

void BoundedRequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                         error_code& error) {
  if (++fields_ > maxFields_ || nameText.size() >= kStorableField ||
      value.size() >= kStorableField) {
    error = http::error::header_limit;
    return;
  }
  message_.insert(name, nameText, value);
}

void BoundedRequestParser::on_header_impl(error_code& error) { error = {}; }

void BoundedRequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                             error_code& error) {
  body_.init(contentLength, error);
}

std::size_t BoundedRequestParser::on_body_impl(string_view body, error_code& error) {
  return body_.put(boost::asio::buffer(body.data(), body.size()), error);
}

void BoundedRequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& error) {
  error = {};
}

std::size_t BoundedRequestParser::on_chunk_body_impl(std::uint64_t, string_view body,
                                                     error_code& error) {
  return body_.put(boost::asio::buffer(body.data(), body.size()), error);
}

void BoundedRequestParser::on_finish_impl(error_code& error) { body_.finish(error); }

}  // namespace quobin
