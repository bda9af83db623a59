#pragma once
// Character encodings of feed documents: the labels of the WHATWG Encoding Standard, conversion of
// any of them to UTF-8 (through iconv), and repair of text that claims to be UTF-8 but is not.
// Stateless apart from read-only tables; every function is safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "nostr/error.h"

namespace feeds {

// The name of the encoding that `label` denotes ("windows-1252" for "latin1"), compared without
// regard to ASCII case and ignoring surrounding ASCII white space; nullopt for an unknown label.
std::optional<std::string_view> encodingForLabel(std::string_view label);

// `bytes` in `encoding` (a name returned by encodingForLabel) as UTF-8. Byte sequences that the
// encoding does not define become U+FFFD. An error only when the system's converter lacks the
// encoding.
nostr::Result<std::string> convertToUtf8(std::string_view encoding, std::string_view bytes);

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal bad prefix).
std::string repairUtf8(std::string_view text);

}  // namespace feeds
