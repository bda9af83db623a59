#include "feeds/discovery.h"

#include <gumbo.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "feeds/urljoin.h"

namespace feeds {
namespace {

constexpr std::size_t kFragmentCount = std::size(kFeedTypeFragments);
constexpr std::string_view kHtmlType = "text/html";

// Parse errors are of no use here, so none are recorded; the tree is the same.
const GumboOptions kParseOptions = [] {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}();

struct GumboOutputDeleter {
  // Gumbo frees memory through the deallocator in the options, so these must be the ones used for
  // parsing.
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kParseOptions, output); }
};
using GumboDocument = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

const GumboElement* elementOf(const GumboNode* node) {
  // Template nodes keep their data in v.element too; for other kinds that union member must not be
  // read.
  bool element = node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
  return element ? &node->v.element : nullptr;
}

const char* attributeValue(const GumboElement& element, const char* name) {
  const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, name);
  return attribute ? attribute->value : nullptr;
}

// For each fragment, the first `link` element in document order (pre-order) whose `type`
// contains it: what link[type*='fragment'] selects first. One walk serves all fragments.
std::array<const GumboElement*, kFragmentCount> firstLinksByType(const GumboNode* root) {
  std::array<const GumboElement*, kFragmentCount> first{};
  // An explicit stack, so deeply nested markup cannot exhaust the call stack.
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboElement* element = elementOf(node);
    if (!element) continue;
    if (element->tag == GUMBO_TAG_LINK) {
      if (const char* type = attributeValue(*element, "type")) {
        std::string_view typeValue(type);
        for (std::size_t i = 0; i < kFragmentCount; ++i) {
          if (!first[i] && typeValue.find(kFeedTypeFragments[i]) != std::string_view::npos) {
            first[i] = element;
          }
        }
      }
    }
    // Children go on the stack last-first so that the first child is visited next.
    for (unsigned int i = element->children.length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(element->children.data[i - 1]));
    }
  }
  return first;
}

// What the answer for a URL says: the URL is the feed, or names a page to read for a link, or
// neither.
enum class Answer { kFeed, kPage, kNone };

Answer classify(const nostr::Result<HttpResponse>& response) {
  if (!response || response->status >= 300) return Answer::kNone;
  const std::string& contentType = response->contentType;
  for (std::string_view fragment : kFeedTypeFragments) {
    if (contentType.find(fragment) != std::string::npos) return Answer::kFeed;
  }
  return contentType.find(kHtmlType) == std::string::npos ? Answer::kNone : Answer::kPage;
}

// The feed URL of an answer that is no page: `url` itself, or "".
std::string answeredURL(const nostr::Result<HttpResponse>& response, std::string_view url) {
  return classify(response) == Answer::kFeed ? std::string(url) : "";
}

}  // namespace

std::string feedLinkOfPage(std::string_view html, std::string_view pageUrl) {
  GumboDocument document(gumbo_parse_with_options(&kParseOptions, html.data(), html.size()));
  if (!document) return "";
  // Goes by type order, not page order: an RSS link placed below an Atom link still wins.
  for (const GumboElement* link : firstLinksByType(document->root)) {
    const char* href = link ? attributeValue(*link, "href") : nullptr;
    if (!href || *href == '\0') continue;
    std::string_view target(href);
    if (target.starts_with("http")) return std::string(target);
    std::string_view parts[] = {target};
    // A failed join ends the search with an empty result; links of later types are not tried.
    return urljoin(pageUrl, parts).value_or("");
  }
  return "";
}

std::string getFeedURL(HttpFetcher& client, std::string_view url) {
  nostr::Result<HttpResponse> response = client.Get(std::string(url));
  if (classify(response) != Answer::kPage) return answeredURL(response, url);
  return feedLinkOfPage(response->body, url);
}

PendingHandle discoverFeedURL(HttpFetcher& client, std::string_view url, const Executor& pageWork,
                              FeedURLDone done) {
  return client.StartGet(
      std::string(url), [url = std::string(url), pageWork,
                         done = std::move(done)](nostr::Result<HttpResponse> response) mutable {
        if (classify(response) != Answer::kPage) return done(answeredURL(response, url));
        pageWork([url = std::move(url), page = std::move(response->body),
                  done = std::move(done)]() mutable { done(feedLinkOfPage(page, url)); });
      });
}

}  // namespace feeds
