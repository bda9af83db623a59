#include "bridge/web/registration_cause.h"

#include <string_view>

#include "bridge/web/registration_status.h"

namespace bridge {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The texts of the feed readers when the body is no feed of any kind they read.
bool saysNotAFeed(std::string_view text) {
  return text.starts_with("json feed: ") || text.starts_with("XML syntax error") ||
         text.starts_with("charset: ");
}

// libcurl's text without the time it took (" after 0 ms"), which says nothing of the cause and
// would make the same failure read differently each time.
std::string withoutElapsed(std::string text) {
  const std::size_t after = text.find(" after ");
  if (after == std::string::npos) return text;
  std::size_t end = after + 7;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == after + 7 || text.compare(end, 3, " ms") != 0) return text;
  return text.erase(after, end + 3 - after);
}

}  // namespace

std::string downloadCause(const nostr::Error& error) {
  const std::string& text = error.message();
  // The fetch guard's and the status's texts name their cause already.
  if (text.starts_with("refused to connect to ") || text.starts_with("http error: ")) return text;
  if (text.starts_with("response body exceeds the limit")) return "too large: " + text;
  if (isTimeout(error)) return "timed out: " + text;
  // libcurl's text for CURLE_COULDNT_CONNECT, with the system's reason when it gives one.
  if (contains(text, "Couldn't connect to server") || contains(text, "Connection refused")) {
    return "connection refused: " + withoutElapsed(text);
  }
  if (text == "Failed to detect feed type") {
    return "not a feed: the body is not RSS, Atom or JSON Feed";
  }
  if (saysNotAFeed(text)) return "not a feed: " + text;
  return text;
}

std::string discoveryCause(const Discovery& found) {
  if (found.fetchError) return downloadCause(*found.fetchError);
  if (found.fetchStatus == 0) return "couldn't find a feed url";
  if (found.fetchStatus < 200 || found.fetchStatus > 299) {
    return "http error: " + found.fetchStatusLine;
  }
  if (found.fetchPage) return "not a feed: the page announces none";
  return "not a feed: the answer is neither a feed nor an HTML page";
}

}  // namespace bridge
