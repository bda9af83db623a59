/*
 * Compares the two rules for writing an event's texts, first on single strings, then through a
 * whole event. Both escape quotes, backslashes and characters below U+0020. kClassic also escapes
 * characters such as U+00A0 and U+2028, whose bytes kNip01 keeps. The rule changes the serialised
 * text and with it the id, so signing and verifying have to use the same one.
 */
#include <gtest/gtest.h>

#include <string>

#include "nostr/event.h"
#include "nostr/json_writer.h"

namespace nostr {
namespace {

using namespace std::string_literals;

std::string written(EventStrings rule, std::string_view text) {
  std::string out;
  eventStringWriter(rule)(out, text);
  return out;
}

TEST(EventStrings, Nip01EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string text;
    std::string classic;
    std::string nip01;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"nbsp \xC2\xA0 and a newline\n", R"("nbsp \u00a0 and a newline\n")",
       "\"nbsp \xC2\xA0 and a newline\\n\""},
      {"DEL \x7F \"q\"", R"("DEL \u007f \"q\"")", "\"DEL \x7F \\\"q\\\"\""},
      {"soft \xC2\xAD sep \xE2\x80\xA8 zw \xE2\x80\x8B\t",
       R"("soft \u00ad sep \u2028 zw \u200b\t")",
       "\"soft \xC2\xAD sep \xE2\x80\xA8 zw \xE2\x80\x8B\\t\""},
      {"tag \xF3\xA0\x80\x81\\", R"("tag \udb40\udc01\\")", "\"tag \xF3\xA0\x80\x81\\\\\""},
      {"ctl \x01\x1B\x1F\b\f\r\0"s, R"("ctl \u0001\u001b\u001f\b\f\r\u0000")",
       R"("ctl \u0001\u001b\u001f\b\f\r\u0000")"},
      // Long enough for the block scan, with the escape in the middle of a block.
      {std::string(20, 'a') + "\n" + std::string(20, 'b'),
       "\"" + std::string(20, 'a') + "\\n" + std::string(20, 'b') + "\"",
       "\"" + std::string(20, 'a') + "\\n" + std::string(20, 'b') + "\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(EventStrings::kClassic, c.text), c.classic) << c.text;
    EXPECT_EQ(written(EventStrings::kNip01, c.text), c.nip01) << c.text;
  }
}

TEST(EventStrings, SerialisationIdAndSignatureFollowTheRule) {
  Event event;
  event.pubkey = *publicKeyOf(std::string(63, '0') + "1");
  event.created_at = Timestamp::FromUnix(1700000000);
  event.kind = 1;
  event.tags = {{"t", "a\xC2\xA0"}};
  event.content = "caf\xC3\xA9\xC2\xA0\n";
  EXPECT_EQ(serializeEvent(event, EventStrings::kNip01),
            "[0,\"" + event.pubkey +
                "\",1700000000,1,[[\"t\",\"a\xC2\xA0\"]],\"caf\xC3\xA9\xC2\xA0\\n\"]");
  EXPECT_NE(eventId(event, EventStrings::kNip01), eventId(event, EventStrings::kClassic));

  ASSERT_TRUE(signEvent(event, std::string(63, '0') + "1", EventStrings::kNip01));
  EXPECT_EQ(event.id, eventId(event, EventStrings::kNip01));
  EXPECT_EQ(verifySignature(event, EventStrings::kNip01).value_or(false), true);
  // The fallback is the opposite of the wanted verdict, here and in the check above, so an error
  // cannot pass for an answer.
  EXPECT_EQ(verifySignature(event, EventStrings::kClassic).value_or(true), false);
  EXPECT_NE(encodeEvent(event, EventStrings::kNip01).find("caf\xC3\xA9\xC2\xA0\\n"),
            std::string::npos);
}

}  // namespace
}  // namespace nostr
