#include "bridge/web/web_page.h"

#include "bridge/web/html_builder.h"

namespace bridge {

namespace {

Html text(std::string_view t) { return Html::Text(t); }

Html buildHead() {
  return htmlElement("head", {},
                     {htmlElement("meta", {{"charset", "utf-8"}}),
                      htmlElement("meta", {{"name", "viewport"},
                                           {"content", "width=device-width, initial-scale=1.0"}}),
                      htmlElement("title", {}, {text("tavrin")})});
}

// The body with an empty feed table, which the rows are written into.
Html buildBody() {
  return htmlElement(
      "body", {},
      {htmlElement("h1", {}, {text("tavrin")}),
       htmlElement("p", {},
                   {text("tavrin turns RSS or Atom feeds into "),
                    htmlElement("a", {{"href", kNostrLink}}, {text("Nostr")}), text(" profiles.")}),
       htmlElement("h2", {}, {text("How to use")}),
       htmlElement(
           "ol", {},
           {htmlElement("li", {},
                        {text("Get the blog URL or RSS or Atom feed URL and paste below;")}),
            htmlElement("li", {}, {text("Click the button to get its corresponding public key")}),
            htmlElement("li", {}, {text("Add this relay to your Nostr client")}),
            htmlElement("li", {}, {text("Follow the feed's public key from your Nostr client.")})}),
       htmlElement("form", {{"action", "/create"}, {"method", "GET"}, {"class", "my-4"}},
                   {htmlElement("label", {},
                                {htmlElement("input", {{"name", "url"},
                                                       {"type", "url"},
                                                       {"placeholder", "https://.../feed"}})}),
                    htmlElement("button", {}, {text("Get Public Key")})}),
       htmlElement("h2", {}, {text("Some of the existing feeds")}), htmlElement("table"),
       htmlElement("h2", {}, {text("Source Code")}),
       htmlElement("p", {},
                   {text("You can find it at "),
                    htmlElement("a", {{"href", kSourceLink}}, {text(kSourceLink)})})});
}

}  // namespace

WebPage::WebPage() {
  const std::string page = "<html>" + buildHead().markup() + buildBody().markup() + "</html>";
  // Every text on the page is escaped, so this markup occurs only where the table stands.
  constexpr std::string_view kEmptyTable = "<table></table>";
  constexpr std::size_t kOpenTag = std::string_view("<table>").size();
  const std::size_t table = page.find(kEmptyTable);
  start_ = page.substr(0, table + kOpenTag);
  end_ = page.substr(table + kOpenTag);
}

// Written directly rather than through element values: this runs once per registered feed on
// every page load. The same markup as htmlElement gives for tr > td > code and td > a.
void WebPage::AppendRow(std::string& out, std::string_view pubkey, std::string_view url) {
  out += "<tr><td><code>";
  appendHtmlEscaped(out, pubkey);
  out += "</code></td><td><a href='";
  appendHtmlEscaped(out, url);
  out += "'>";
  appendHtmlEscaped(out, url);
  out += "</a></td></tr>";
}

}  // namespace bridge
