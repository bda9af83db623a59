#include "bridge/web/opml_writer.h"

#include <string_view>

namespace bridge {

namespace {

void appendAttributeValue(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        // Other control characters are not allowed in XML 1.0 at all.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
}

}  // namespace

std::string writeOpml(const std::vector<OpmlEntry>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n"
      "  <head>\n    <title>tavrin feeds</title>\n  </head>\n  <body>\n";
  for (const OpmlEntry& entry : entries) {
    out += "    <outline type=\"rss\" text=\"";
    appendAttributeValue(out, entry.title);
    out += "\" title=\"";
    appendAttributeValue(out, entry.title);
    out += "\" xmlUrl=\"";
    appendAttributeValue(out, entry.xmlUrl);
    if (!entry.htmlUrl.empty()) {
      out += "\" htmlUrl=\"";
      appendAttributeValue(out, entry.htmlUrl);
    }
    out += "\"/>\n";
  }
  out += "  </body>\n</opml>\n";
  return out;
}

}  // namespace bridge
