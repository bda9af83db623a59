#include "bridge/web/html_builder.h"

#include <algorithm>
#include <array>

namespace bridge {

namespace {

constexpr std::array<std::string_view, 8> kVoidElements = {"area",  "br",  "hr",   "image",
                                                           "input", "img", "link", "meta"};

bool isVoid(std::string_view name) {
  return std::find(kVoidElements.begin(), kVoidElements.end(), name) != kVoidElements.end();
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

Html Html::Text(std::string_view text) {
  std::string markup;
  appendHtmlEscaped(markup, text);
  return Html(std::move(markup));
}

Html htmlElement(std::string_view name, std::initializer_list<HtmlAttr> attrs,
                 const std::vector<Html>& children) {
  std::string out = "<";
  appendHtmlEscaped(out, name);
  for (const HtmlAttr& attr : attrs) {
    out += ' ';
    appendHtmlEscaped(out, attr.name);
    out += "='";
    appendHtmlEscaped(out, attr.value);
    out += '\'';
  }
  if (isVoid(name)) {
    out += " />";
    return Html(std::move(out));
  }
  out += '>';
  for (const Html& child : children) out += child.markup();
  out += "</";
  appendHtmlEscaped(out, name);
  out += '>';
  return Html(std::move(out));
}

}  // namespace bridge
