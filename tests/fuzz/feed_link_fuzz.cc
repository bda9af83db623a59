// Discovery's scan of an HTML page for the link element that announces a feed, with the link
// target joined onto the page's URL. Any page gives a URL or "", never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/discovery.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url =
      feeds::feedLinkOfPage(tavrin_fuzz::asText(data, size), "https://example.com/blog/post.html");
  (void)url;
  return 0;
}
