#pragma once
// Small pieces of the JSON answers of the API routes: members written straight into a buffer,
// and the answer with its Content-Type. Stateless; safe from any thread.

#include <string>
#include <string_view>

#include "framework/http.h"

namespace bridge {

// `"name":"value"` (with a leading comma unless `out` ends with "{" or "[").
void appendJsonMember(std::string& out, std::string_view name, std::string_view value);
// `"name":null`, same comma rule.
void appendJsonNull(std::string& out, std::string_view name);
// A JSON string.
void appendJsonString(std::string& out, std::string_view value);

// Status, Content-Type "application/json" and the body.
void answerJson(quobin::HttpResponse& response, int status, std::string body);
// {"error":"<message>"}
void answerJsonError(quobin::HttpResponse& response, int status, std::string_view message);

}  // namespace bridge
