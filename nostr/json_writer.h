#pragma once
// JSON string writers. Each appends a complete JSON string (quotes included) to `out`.
// Stateless; safe from any thread.

#include <string>
#include <string_view>

#include "nostr/event_strings.h"
#include "nostr/json_value.h"

namespace nostr {

// The event rule: verbatim when `text` has no '"', '\\' or byte below 0x20; otherwise escaped
// character by character, with every non-printable character (Unicode 13.0 categories other
// than L, M, N, P, S, and not the space) as \u escapes, surrogate pairs above U+FFFF.
void appendEventString(std::string& out, std::string_view text);

// The NIP-01 rule: '"' '\\' \b \t \n \f \r as two-character escapes, the other bytes below 0x20
// as \u00XX (lowercase hex), every other byte unchanged.
void appendNip01String(std::string& out, std::string_view text);

// The writer of event texts under `rule`.
using EventStringWriter = void (*)(std::string& out, std::string_view text);
EventStringWriter eventStringWriter(EventStrings rule);

// The HTML-safe rule of general JSON writers: '"' '\\' \n \r \t as two-character escapes, other
// bytes below 0x20 and <, >, &, U+2028, U+2029 as \u escapes (lowercase hex), invalid UTF-8
// bytes as \ufffd, everything else unchanged.
void appendHtmlSafeString(std::string& out, std::string_view text);

// Rewrites a whole compact JSON text for sending: <, >, &, U+2028, U+2029 as \u escapes and
// invalid UTF-8 bytes as \ufffd, wherever they stand (outside strings valid JSON is ASCII).
void appendMessageEscaped(std::string& out, std::string_view json);
// True when appendMessageEscaped would write `json` unchanged, so it can be sent as it is.
bool isMessageEscaped(std::string_view json);

// A generic JSON value in the normal form of a general JSON writer: no white space, numbers in
// the shortest form that reads back to the same double (exponent form below 1e-6 and from 1e21
// on, like 1e-7 and 1e+21), objects sorted by name, strings by appendHtmlSafeString.
void appendJsonValue(std::string& out, const JsonValue& value);

// True when `cp` is printable: general category L, M, N, P or S of Unicode 13.0, or U+0020.
bool isPrintable(char32_t cp);

}  // namespace nostr
