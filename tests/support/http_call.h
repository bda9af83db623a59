#pragma once
// One blocking HTTP/1.1 request to a loopback URL ("http://127.0.0.1:PORT/path?query"), for test
// peers that must act as clients (the WebSub hub's verification and distribution requests).
// Refuses any host but 127.0.0.1 and localhost. Safe from any thread.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_test {

struct HttpCallResult {
  int status = 0;  // 0: no answer (the error says why)
  std::string body;
  std::string error;
};

HttpCallResult httpCall(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tavrin_test
