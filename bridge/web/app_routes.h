#pragma once
// The routes of the app page (PAGE=app), in place of the classic page at "/":
//   GET  /                    the front page, with a page of the registered feeds (?after=<key>)
//   GET  /register?url=...    registers a feed as POST /api/feeds does; answers with its page
//   POST /import              an OPML file from the upload form, imported as POST /api/opml does
//   GET  /search?q=...        the registered feeds whose title, name or URL holds q (?after=)
//   GET  /feed/<hex or npub>  one feed's page
//   GET  /app.css, /app.js,   the page's own style sheet, copy-button script and icon
//        /app.svg
// Registrations and imports go through the API's own functions and answer with the API's
// statuses and causes, so the page and the API cannot disagree. Every HTML answer carries a
// Content-Security-Policy that allows only the relay's own style sheet and script. Handlers
// run on the worker pool; registrations answer later, holding no thread.

#include "framework/server.h"

namespace bridge {

struct WebContext;

void addAppPageRoutes(const WebContext& web, quobin::Router& router);

}  // namespace bridge
