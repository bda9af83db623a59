/*
 * Checks how the northAmericanZones option changes the reading of abbreviations such as EST that
 * the local zone does not define. One date text is read under several zones, with and without the
 * option, and compared as Unix seconds.
 */
#include <gtest/gtest.h>

#include "feeds/date_reader.h"

namespace feeds {
namespace {

// A rejected text becomes -1, which differs from the positive values expected below, so it shows
// up as an ordinary mismatch.
int64_t unixOf(std::optional<nostr::Timestamp> at) { return at ? at->Unix() : -1; }

TEST(DateRules, NorthAmericanAbbreviationsWhereTheServerZoneLacksThem) {
  struct Case {
    const char* text;
    const char* zone;
    bool northAmerican;
    int64_t want;
  };
  constexpr int64_t k0800 = 1033545600;  // Wed, 02 Oct 2002 08:00:00 UTC
  // Zones west of UTC add to the base: 08:00 EST is 13:00 UTC, hence plus 5 * 3600. Without the
  // option the unknown EST under Europe/Berlin is read as UTC and leaves the base unchanged.
  const Case cases[] = {
      {"Wed, 02 Oct 2002 08:00:00 EST", "Europe/Berlin", false, k0800},
      {"Wed, 02 Oct 2002 08:00:00 EST", "Europe/Berlin", true, k0800 + 5 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 EDT", "Etc/UTC", true, k0800 + 4 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 CST", "Etc/UTC", true, k0800 + 6 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 CDT", "Etc/UTC", true, k0800 + 5 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 MST", "Etc/UTC", true, k0800 + 7 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 MDT", "Etc/UTC", true, k0800 + 6 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 PST", "Etc/UTC", true, k0800 + 8 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 PDT", "Etc/UTC", true, k0800 + 7 * 3600},
      // A zone that defines the abbreviation keeps its own meaning (CST of China is +8).
      {"Wed, 02 Oct 2002 08:00:00 CST", "Asia/Shanghai", true, k0800 - 8 * 3600},
      {"Wed, 02 Oct 2002 08:00:00 EST", "America/New_York", false, k0800 + 5 * 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        unixOf(parseFeedDateInLocalZone(c.text, c.zone, {.northAmericanZones = c.northAmerican})),
        c.want)
        << c.text << " in " << c.zone << (c.northAmerican ? " with" : " without")
        << " the North American abbreviations";
  }
}

}  // namespace
}  // namespace feeds
