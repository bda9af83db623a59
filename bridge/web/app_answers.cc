#include "bridge/web/app_answers.h"

#include "bridge/web/html_builder.h"

namespace bridge {

namespace {

constexpr std::size_t kMaxTitleBytes = 300;

void append(std::string& out, std::string_view text) { appendHtmlEscaped(out, text); }

// A definition list's term and its copyable value.
void appendCopyRow(std::string& out, std::string_view term, std::string_view id,
                   std::string_view value) {
  out += "<dt>";
  append(out, term);
  out += "</dt><dd>";
  appendCopyable(out, id, value);
  out += "</dd>";
}

// A nostr: link that opens a client.
void appendNostrLink(std::string& out, std::string_view id, std::string_view entity,
                     std::string_view text) {
  out += "<a class='button' id='";
  append(out, id);
  out += "' href='nostr:";
  append(out, entity);
  out += "'>";
  append(out, text);
  out += "</a>";
}

}  // namespace

std::string appFeedPage(const FeedRecord& feed, const AppAddresses& addresses, bool registered) {
  const std::string title = feed.title && !feed.title->empty() ? *feed.title : feed.url;
  std::string out = appDocumentStart(shortened(title, kMaxTitleBytes));
  out += "<section class='card feed-page'>";
  if (registered) out += "<p class='done'>Registered. Follow it from your Nostr client:</p>";
  out += "<h1 id='feed-title'>";
  append(out, shortened(title, kMaxTitleBytes));
  out += "</h1><p class='url' id='feed-url'>";
  append(out, feed.url);
  out += "</p><dl>";
  if (feed.npub) appendCopyRow(out, "Public key (npub)", "npub", *feed.npub);
  if (const std::string name = nip05Identifier(feed, addresses); !name.empty()) {
    appendCopyRow(out, "NIP-05 name", "nip05", name);
  }
  if (!addresses.relay.empty()) appendCopyRow(out, "Relay", "relay-address", addresses.relay);
  out += "<dt>Public key (hex)</dt><dd><code id='hex'>";
  append(out, feed.pubkey);
  out += "</code></dd></dl><p class='actions'>";
  if (feed.npub) appendNostrLink(out, "open-npub", *feed.npub, "Open in a Nostr client");
  if (feed.nprofile) {
    appendNostrLink(out, "open-nprofile", *feed.nprofile, "Open with this relay as hint");
  }
  out +=
      "</p><ol class='steps'><li>Add the relay above to your client's relays.</li><li>Follow "
      "the npub, or search for the NIP-05 name.</li><li>New posts of the feed arrive as "
      "notes.</li></ol></section>";
  return out + appDocumentEnd();
}

std::string appFailurePage(int status, std::string_view heading, std::string_view cause,
                           std::string_view given) {
  std::string out = appDocumentStart(heading);
  out += "<section class='card failure'><h1>";
  append(out, heading);
  out += "</h1><p>What failed: <strong id='cause'>";
  append(out, cause);
  out += "</strong> <span class='status'>(HTTP " + std::to_string(status) + ")</span></p>";
  if (!given.empty()) {
    out += "<p class='url'>";
    append(out, given);
    out += "</p>";
  }
  out += "</section><section><h2>Try again</h2>";
  appendRegisterForm(out, given);
  out += "</section>";
  return out + appDocumentEnd();
}

std::string appImportPage(const std::vector<ImportResult>& results, const AppAddresses& addresses) {
  std::size_t registered = 0;
  for (const ImportResult& result : results) registered += result.feed ? 1 : 0;
  std::string out = appDocumentStart("Import");
  out += "<section class='card'><h1>Import</h1><p id='import-summary'>" +
         std::to_string(registered) + " of " + std::to_string(results.size()) +
         " feeds registered.</p><ul class='feeds results'>";
  for (const ImportResult& result : results) {
    if (result.feed) {
      appendFeedItem(out, *result.feed, addresses);
      continue;
    }
    out += "<li class='feed failed'><span class='url'>";
    append(out, result.xmlUrl);
    out += "</span><span class='cause'>";
    append(out, result.error);
    out += " (HTTP " + std::to_string(result.status) + ")</span></li>";
  }
  out += "</ul></section>";
  return out + appDocumentEnd();
}

}  // namespace bridge
