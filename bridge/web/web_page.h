#pragma once
// The web page at "/": what the service is, the registered feeds, and the registration form.
// The page is written in three parts so that it can go out while the registry is read: the
// fixed start up to the table's opening tag, one row per feed, and the fixed end. The fixed
// parts are written once when the page is made. Immutable after construction; safe from any
// thread.

#include <string>
#include <string_view>

namespace bridge {

class WebPage {
 public:
  WebPage();
  // "<html>", the head and the body up to and including "<table>". No document type declaration.
  const std::string& start() const { return start_; }
  // Appends the table row of a feed (its registry key and URL) to `out`.
  static void AppendRow(std::string& out, std::string_view pubkey, std::string_view url);
  // From "</table>" to "</html>".
  const std::string& end() const { return end_; }

 private:
  std::string start_;
  std::string end_;
};

inline constexpr char kNostrLink[] = "https://nostr.com";
inline constexpr char kSourceLink[] = "https://github.com/tavrin-relay/tavrin";

}  // namespace bridge
