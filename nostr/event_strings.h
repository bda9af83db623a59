#pragma once
// Which rule writes an event's texts in its canonical serialisation (and so its id) and in its
// JSON form. The choice is made once per process and handed to every writer of events.

namespace nostr {

enum class EventStrings {
  // Verbatim unless the text holds '"', '\\' or a byte below 0x20; then every character that is
  // not printable as of Unicode 13.0 is written as a \u escape.
  kClassic,
  // As NIP-01 writes them, and as clients recompute ids: only '"', '\\' and the characters
  // below U+0020 are escaped (\b \t \n \f \r, the rest \u00XX); everything else is raw.
  kNip01,
};

}  // namespace nostr
