#pragma once
// The pieces of the app page (PAGE=app): the frame every page of it shares, the front page
// around its list of feeds, and one feed's entry in a list. Every text that is not our own (a
// feed's title, URL and name, the request's host, a search) is escaped where it is written.
// Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "bridge/core/public_url.h"
#include "bridge/web/api_feeds.h"

namespace bridge {

// Where a visitor reaches the relay: PUBLIC_URL's ws(s) form, the relay hint the API gives;
// without it, ws:// and the host the visitor's browser asked for (which is how the visitor
// reached us), or nothing when that host is no plain host[:port].
struct AppAddresses {
  std::string relay;   // "wss://relay.example.com", or "" when unknown
  std::string domain;  // the host of the NIP-05 names, "" when unknown
  bool fromPublicUrl = false;
};

AppAddresses appAddresses(const std::optional<PublicUrl>& publicUrl, std::string_view hostHeader);

// A feed's NIP-05 name as clients take it ("name@host"), or "" without a name.
std::string nip05Identifier(const FeedRecord& feed, const AppAddresses& addresses);

// The document's start: type declaration, head (our style sheet and copy script), the page's
// header; `heading` is the document's title beside "tavrin".
std::string appDocumentStart(std::string_view heading);
// The footer and the document's end.
std::string appDocumentEnd();

// The front page up to and including the feed list's opening tag: what the relay is, its
// address, the registration form, the OPML upload and the search box.
std::string appFrontStart(const AppAddresses& addresses);
// From the feed list's closing tag to the document's end, with a link to the next page of feeds
// (those after `next`) when there is one.
std::string appFrontEnd(const std::optional<std::string>& next);

// Appends a feed's entry (<li>): its title, URL, npub with a copy button, NIP-05 name and a link
// to its own page.
void appendFeedItem(std::string& out, const FeedRecord& feed, const AppAddresses& addresses);

// The registration form (also on the error pages, to try again with `given`).
void appendRegisterForm(std::string& out, std::string_view given);
// The search form holding `query`.
void appendSearchForm(std::string& out, std::string_view query);
// A value with a copy button.
void appendCopyable(std::string& out, std::string_view id, std::string_view value);

// `text` cut to at most `max` bytes at a character boundary, with "…" when it was longer.
std::string shortened(std::string_view text, std::size_t max);

}  // namespace bridge
