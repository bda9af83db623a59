#pragma once
// The web page at "/": what the service is, the registered feeds, and the registration form.
// The head is written once when the page is made; each Render builds the body anew.
// Immutable after construction; Render is safe from any thread.

#include <string>
#include <vector>

namespace bridge {

struct FeedRow {
  std::string pubkey;  // the registry key
  std::string url;
};

class WebPage {
 public:
  WebPage();
  // The whole page, the rows in the given order. No document type declaration.
  std::string Render(const std::vector<FeedRow>& rows) const;

 private:
  std::string head_;
};

inline constexpr char kNostrLink[] = "https://nostr.com";
inline constexpr char kSourceLink[] = "https://github.com/tavrin-relay/tavrin";

}  // namespace bridge
