#include "feeds/plain_text.h"

#include "feeds/html_entities.h"
#include "feeds/tag_stripper.h"
#include "nostr/utf8.h"

namespace feeds {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string foldSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (char c : text) {
    if (isSpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

constexpr std::size_t kSlack = 4096;
// Longer than any character reference or UTF-8 character.
constexpr std::size_t kTail = 64;

// Only a prefix of the input is read when the output is cut anyway: references and white space
// only shrink the text, so a prefix that strips to `maxBytes` plus some slack is usually enough.
std::string plainOf(std::string_view valid, std::size_t maxBytes) {
  const bool whole = maxBytes >= valid.size() || valid.size() - maxBytes <= kSlack;
  const std::string stripped = whole ? stripTags(valid) : stripTagsPrefix(valid, maxBytes + kSlack);
  std::string decoded;
  decoded.reserve(stripped.size());
  appendDecodedReferences(stripped, decoded);
  std::string folded = foldSpace(decoded);
  // The slack was not enough (a page of white space or references), or the text ends so near
  // the cut that a reference or character broken at the prefix's end could show: read it all.
  if (!whole && stripped.size() > maxBytes + kSlack && folded.size() <= maxBytes + kTail) {
    return plainOf(valid, std::string_view::npos);
  }
  return folded;
}

}  // namespace

std::string plainText(std::string_view html, std::size_t maxBytes) {
  return plainOf(nostr::toValidUtf8(html), maxBytes);
}

std::string_view cutAtCharacter(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace feeds
