#pragma once
// A small HTML builder for the web page: elements are written as soon as they are built, so a
// built element is a piece of finished markup that a parent inserts unchanged.
//
// Writing rules: no white space between elements; attributes as name='value'; the void
// elements (area, br, hr, image, input, img, link, meta) as <name attrs />; every text, in
// children and attributes alike, with & ' < > " escaped as &amp; &#39; &lt; &gt; &#34;.
// Plain values; safe from any thread.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

struct HtmlAttr {
  std::string_view name;
  std::string_view value;
};

// Finished markup: an escaped text or a written element.
class Html {
 public:
  // `text`, escaped.
  static Html Text(std::string_view text);
  const std::string& markup() const { return markup_; }

 private:
  friend Html htmlElement(std::string_view, std::initializer_list<HtmlAttr>,
                          const std::vector<Html>&);
  explicit Html(std::string markup) : markup_(std::move(markup)) {}
  std::string markup_;
};

// The element `name` with its attributes and children; a void element ignores children.
Html htmlElement(std::string_view name, std::initializer_list<HtmlAttr> attrs = {},
                 const std::vector<Html>& children = {});

// Appends `text` with & ' < > " escaped.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace bridge
