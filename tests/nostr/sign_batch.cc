// Writes a batch of events signed here, one JSON line each, for e2e/verify_events.mjs to check
// with an independent Nostr implementation:
//   {"nip01":BOOL,"serialized":"<our canonical serialisation>","event":{...}}
// "nip01" tells whether the serialisation is also what plain JSON writers produce (NIP-01's
// rule). It is not when a text in the escaped form holds DEL or a non-printable character,
// which the event string rule writes as a \u escape; those events are checked by hash and
// signature over the serialisation given.
//
// With --nip01 the events are serialised and signed by the NIP-01 string rule, and every line
// must then be "nip01":true.
//
// Usage: nostr_sign_batch [--nip01] [OUTPUT]   (standard output when no file is named)

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "nostr/json_writer.h"
#include "nostr/utf8.h"

namespace nostr {
namespace {

using namespace std::string_literals;

constexpr const char* kKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000001",
    "B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF",
    "0000000000000000000000000000000000000000000000000000000000000006",
    "3f0b7c1c5e8a1f1f7c9d3b2a6e4d5c8b9a0f1e2d3c4b5a69788796a5b4c3d2e1",
    // Longer than 64 digits: the first 32 bytes sign.
    "c9a1e5b7d3f20486a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718ffff",
};

std::vector<std::string> contents() {
  return {
      "",
      "hello",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "quote \" backslash \\ newline \n tab \t return \r slash /",
      "bell \a escape \x1B zero \0 unit \x1F backspace \b formfeed \f"s,
      "DEL \x7F alone",
      "no-break \xC2\xA0 space alone",
      "line separator \xE2\x80\xA8 alone",
      "tag character \xF3\xA0\x80\x81 alone",
      "bom \xEF\xBB\xBF zero width \xE2\x80\x8B soft \xC2\xAD",
      "<script>alert('&')</script>",
      "no-break \xC2\xA0 space with a newline\n",
      "DEL \x7F with a quote \"",
      "tag character \xF3\xA0\x80\x81 with a tab\t",
      "separators \xE2\x80\xA8\xE2\x80\xA9 and a newline\n",
      std::string(300, 'x'),
      "a note of about three hundred bytes: " + std::string(250, 'y') + "\n\xE2\x9C\x93 done",
  };
}

Tags tagsFor(std::size_t i) {
  switch (i % 4) {
    case 0:
      return {};
    case 1:
      return {{"e", "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36"}, {}};
    case 2:
      return {{"p", "abc", "wss://relay.example"}, {"t", "\n\"x\""}, {"emoji", "\xF0\x9F\x8E\x89"}};
    default:
      return {{"nbsp", "\xC2\xA0"}, {"ctl", "\x01", "\x7F"}};
  }
}

// Plain JSON writers escape only '"', '\\' and bytes below 0x20; the event rule escapes DEL and
// non-printable characters too, once a text is in its escaped form.
bool writtenAsPlainJson(std::string_view text) {
  std::string out;
  appendEventString(out, text);
  if (out.size() == text.size() + 2) return true;  // verbatim
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = decodeUtf8(text.substr(i));
    if (ch.cp == 0x7F || (ch.cp >= 0x80 && !isPrintable(ch.cp))) return false;
    i += ch.size;
  }
  return true;
}

bool serializedAsPlainJson(const Event& event) {
  if (!writtenAsPlainJson(event.pubkey) || !writtenAsPlainJson(event.content)) return false;
  for (const Tag& tag : event.tags) {
    for (const std::string& element : tag) {
      if (!writtenAsPlainJson(element)) return false;
    }
  }
  return true;
}

int writeBatch(std::ostream& out, EventStrings strings) {
  const std::vector<std::string> texts = contents();
  constexpr int64_t kKinds[] = {1, 0, 5, 30023, 1};
  std::size_t n = 0;
  for (std::size_t k = 0; k < std::size(kKeys); ++k) {
    auto pubkey = publicKeyOf(kKeys[k]);
    if (!pubkey) {
      std::cerr << "public key: " << pubkey.error().message() << "\n";
      return 1;
    }
    for (const std::string& text : texts) {
      Event event;
      event.pubkey = *pubkey;
      // Sub-second parts are dropped in every written form.
      event.created_at = Timestamp::FromUnix(1700000000 + static_cast<int64_t>(n) * 3607,
                                             static_cast<uint32_t>(n % 10) * 100'000'000);
      event.kind = kKinds[n % std::size(kKinds)];
      event.tags = tagsFor(n);
      event.content = text;
      if (auto signed_ = signEvent(event, kKeys[k], strings); !signed_) {
        std::cerr << "sign: " << signed_.error().message() << "\n";
        return 1;
      }
      std::string line = "{\"nip01\":";
      const bool plain = strings == EventStrings::kNip01 || serializedAsPlainJson(event);
      line += plain ? "true" : "false";
      line += ",\"serialized\":";
      appendHtmlSafeString(line, serializeEvent(event, strings));
      line += ",\"event\":";
      appendEncodedEvent(line, event, strings);
      line += "}\n";
      out << line;
      ++n;
    }
  }
  return out.good() ? 0 : 1;
}

}  // namespace
}  // namespace nostr

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto strings = nostr::EventStrings::kClassic;
  if (!args.empty() && args.front() == "--nip01") {
    strings = nostr::EventStrings::kNip01;
    args.erase(args.begin());
  }
  if (args.size() > 1) {
    std::cerr << "usage: nostr_sign_batch [--nip01] [OUTPUT]\n";
    return 2;
  }
  if (args.empty()) return nostr::writeBatch(std::cout, strings);
  std::ofstream file(args.front(), std::ios::binary);
  if (!file) {
    std::cerr << "cannot open " << args.front() << "\n";
    return 1;
  }
  return nostr::writeBatch(file, strings);
}
