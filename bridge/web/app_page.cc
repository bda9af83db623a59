#include "bridge/web/app_page.h"

#include "bridge/web/html_builder.h"
#include "bridge/web/web_page.h"

namespace bridge {

namespace {

constexpr std::size_t kMaxTitleBytes = 200;
constexpr std::size_t kMaxHostBytes = 255;

// A host[:port] as a browser sends it: letters, digits, dots, dashes, an IPv6 literal's
// brackets and colons. Anything else is not shown as an address.
bool isPlainHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return false;
  }
  return true;
}

// The host of host[:port] or [v6]:port.
std::string_view hostOnly(std::string_view hostPort) {
  if (hostPort.starts_with('[')) return hostPort.substr(0, hostPort.find(']') + 1);
  return hostPort.substr(0, hostPort.find(':'));
}

void append(std::string& out, std::string_view text) { appendHtmlEscaped(out, text); }

}  // namespace

AppAddresses appAddresses(const std::optional<PublicUrl>& publicUrl, std::string_view hostHeader) {
  if (publicUrl) {
    std::string_view rest = publicUrl->http;
    rest.remove_prefix(rest.find("://") + 3);
    return {publicUrl->ws, std::string(hostOnly(rest.substr(0, rest.find('/')))), true};
  }
  if (!isPlainHost(hostHeader)) return {};
  return {"ws://" + std::string(hostHeader), std::string(hostOnly(hostHeader)), false};
}

std::string nip05Identifier(const FeedRecord& feed, const AppAddresses& addresses) {
  if (!feed.name || addresses.domain.empty()) return "";
  return *feed.name + "@" + addresses.domain;
}

std::string shortened(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Back to the first byte of a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string appDocumentStart(std::string_view heading) {
  std::string out =
      "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8' />"
      "<meta name='viewport' content='width=device-width, initial-scale=1' /><title>";
  if (!heading.empty()) {
    append(out, heading);
    out += " \u00b7 ";
  }
  out +=
      "tavrin</title><link rel='icon' href='/app.svg' type='image/svg+xml' />"
      "<link rel='stylesheet' href='/app.css' />"
      "<script src='/app.js' defer></script></head><body><header><a class='home' "
      "href='/'>tavrin</a><span class='tagline'>feeds as Nostr profiles</span></header><main>";
  return out;
}

std::string appDocumentEnd() {
  return htmlElement("footer", {},
                     {Html::Text("Source code: "),
                      htmlElement("a", {{"href", kSourceLink}}, {Html::Text(kSourceLink)})})
             .markup() +
         "</main></body></html>";
}

void appendCopyable(std::string& out, std::string_view id, std::string_view value) {
  out += "<span class='copyable'><code";
  if (!id.empty()) {
    out += " id='";
    append(out, id);
    out += '\'';
  }
  out += '>';
  append(out, value);
  out += "</code><button type='button' class='copy' data-copy='";
  append(out, value);
  out += "'>Copy</button></span>";
}

void appendRegisterForm(std::string& out, std::string_view given) {
  out +=
      "<form class='register' action='/register' method='get'><label for='url'>Address of a "
      "blog, or of its RSS, Atom or JSON feed</label><div class='field'><input id='url' "
      "name='url' type='text' inputmode='url' autocomplete='url' required "
      "placeholder='https://example.com/feed.xml' value='";
  append(out, given);
  out += "' /><button type='submit'>Register</button></div></form>";
}

void appendSearchForm(std::string& out, std::string_view query) {
  out +=
      "<form class='search' action='/search' method='get' role='search'><label for='q'>Title, "
      "name or address</label><div class='field'><input id='q' name='q' type='search' "
      "required maxlength='200' value='";
  append(out, query);
  out += "' /><button type='submit'>Search</button></div></form>";
}

std::string appFrontStart(const AppAddresses& addresses) {
  std::string out = appDocumentStart("");
  out +=
      "<section class='intro'><h1>Follow any blog from Nostr</h1><p>This relay turns RSS, "
      "Atom and JSON Feed feeds into Nostr profiles. Register a feed and it gets a key of its "
      "own: follow that key from any Nostr client that reads from this relay, and every new "
      "post arrives as a note.</p></section>";
  out += "<section id='relay'><h2>1. Add this relay to your client</h2>";
  if (addresses.relay.empty()) {
    out +=
        "<p>This relay's WebSocket address is the address of this page with <code>ws://</code> "
        "(or <code>wss://</code> behind TLS) in place of <code>http://</code>.</p>";
  } else {
    appendCopyable(out, "relay-address", addresses.relay);
    if (!addresses.fromPublicUrl) {
      out +=
          "<p class='note'>Taken from the address you reached this page at; the operator can "
          "set it with PUBLIC_URL.</p>";
    }
  }
  out += "</section><section id='register'><h2>2. Register a feed</h2>";
  appendRegisterForm(out, "");
  out +=
      "<p class='note'>The answer shows the feed's public key (npub), its NIP-05 name and "
      "a link that opens it in your Nostr client.</p></section>";
  out +=
      "<section id='import'><h2>Many feeds at once</h2><form class='import' action='/import' "
      "method='post' enctype='multipart/form-data'><label for='opml'>An OPML file, as feed "
      "readers export their subscriptions</label><div class='field'><input id='opml' "
      "name='opml' type='file' accept='.opml,.xml,text/x-opml,text/xml,application/xml' "
      "required /><button type='submit'>Import</button></div></form></section>";
  out += "<section id='find'><h2>Find a registered feed</h2>";
  appendSearchForm(out, "");
  out += "</section><section id='feeds'><h2>Registered feeds</h2><ul class='feeds'>";
  return out;
}

std::string appFrontEnd(const std::optional<std::string>& next) {
  std::string out = "</ul>";
  if (next) {
    out += "<p class='more'><a id='next-feeds' href='/?after=";
    append(out, *next);
    out += "#feeds'>Next feeds</a></p>";
  }
  out += "</section>";
  return out + appDocumentEnd();
}

void appendFeedItem(std::string& out, const FeedRecord& feed, const AppAddresses& addresses) {
  const std::string& shownKey = feed.npub.value_or(feed.pubkey);
  out += "<li class='feed'><a class='title' href='/feed/";
  append(out, shownKey);
  out += "'>";
  append(out,
         shortened(feed.title && !feed.title->empty() ? *feed.title : feed.url, kMaxTitleBytes));
  out += "</a><span class='url'>";
  append(out, feed.url);
  out += "</span>";
  appendCopyable(out, "", shownKey);
  if (const std::string name = nip05Identifier(feed, addresses); !name.empty()) {
    out += "<span class='nip05'>";
    append(out, name);
    out += "</span>";
  }
  out += "</li>";
}

}  // namespace bridge
