#pragma once
// Bech32 (BIP-173, not the "m" variant): a human-readable part, "1", and 5-bit data words with a
// six-word checksum. Stateless; safe from any thread.
//
// Texts up to kMaxBech32Length characters are read, not only BIP-173's 90: Nostr's profile
// pointers with relay hints are longer. Error texts never quote the input, which may be a key.

#include <cstddef>
#include <string>
#include <string_view>

#include "nostr/error.h"

namespace nostr {

inline constexpr std::size_t kMaxBech32Length = 5000;

struct Bech32Data {
  std::string hrp;    // lower case
  std::string bytes;  // the data words regrouped into 8-bit bytes
};

// `hrp` + "1" + the bytes as 5-bit words + checksum, lower case.
std::string bech32Encode(std::string_view hrp, std::string_view bytes);
// Refuses mixed case, characters outside the alphabet, a bad checksum and padding that is not
// zero; the human-readable part comes back in lower case.
Result<Bech32Data> bech32Decode(std::string_view text);

}  // namespace nostr
