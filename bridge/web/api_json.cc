#include "bridge/web/api_json.h"

#include "nostr/json_writer.h"

namespace bridge {

namespace {

void appendName(std::string& out, std::string_view name) {
  if (!out.empty() && out.back() != '{' && out.back() != '[') out += ',';
  nostr::appendHtmlSafeString(out, name);
  out += ':';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
  nostr::appendHtmlSafeString(out, value);
}

void appendJsonMember(std::string& out, std::string_view name, std::string_view value) {
  appendName(out, name);
  nostr::appendHtmlSafeString(out, value);
}

void appendJsonNull(std::string& out, std::string_view name) {
  appendName(out, name);
  out += "null";
}

void answerJson(quobin::HttpResponse& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(body);
}

void answerJsonError(quobin::HttpResponse& response, int status, std::string_view message) {
  std::string body = "{";
  appendJsonMember(body, "error", message);
  body += '}';
  answerJson(response, status, std::move(body));
}

}  // namespace bridge
