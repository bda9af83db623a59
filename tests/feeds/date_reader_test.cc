#include "feeds/date_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace feeds {
namespace {

// The instant of a UTC wall-clock reading minus `offsetMinutes` (as a zone east of UTC gives).
nostr::Timestamp at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                    uint32_t nanos = 0, int offsetMinutes = 0) {
  using namespace std::chrono;
  // The type needs its full name here: the variable being declared is also called day and already
  // hides it inside its own initializer.
  const sys_days day{year{y} / month{m} / ::std::chrono::day{d}};
  // The offset is subtracted because a zone east of UTC reaches a given clock time earlier. For
  // example 15:04:05 at -420 minutes adds 25200 seconds and gives 22:04:05 UTC.
  const int64_t seconds =
      day.time_since_epoch().count() * 86400LL + hh * 3600 + mm * 60 + ss - offsetMinutes * 60;
  return nostr::Timestamp::FromUnix(seconds, nanos);
}

struct Case {
  std::string text;
  std::optional<nostr::Timestamp> want;
};

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The quotes make leading and trailing white space visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto got = parseFeedDate(c.text);
    // On a mismatch this leaves expectAll, so the remaining rows of the table are not checked.
    // Past this point a value in got implies one in want, which the comparisons below rely on.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->seconds, c.want->seconds);
      EXPECT_EQ(got->nanos, c.want->nanos);
    }
  }
}

const nostr::Timestamp kRef = at(2006, 1, 2, 15, 4, 5);  // 2006-01-02 15:04:05 UTC

TEST(DateReaderTest, ReadsRfc822And1123Variants) {
  // Two-digit years fall on both sides of 2000: 99 is 1999, while 68 is 2068. The weekday is not
  // compared with the date, as "Thu" is accepted for 2 January 2068, a Monday. "GMT+2" means two
  // hours east of UTC, so 15:04:05 becomes 13:04:05 UTC, and missing seconds count as zero.
  expectAll({
      {"Mon, 02 Jan 2006 15:04:05 -0700", at(2006, 1, 2, 15, 4, 5, 0, -7 * 60)},
      {"Mon, 2 Jan 2006 15:04:05 +0000", kRef},
      {"Monday, 02 Jan 2006 15:04:05 GMT", kRef},
      {"02 Jan 2006 15:04:05 UT", kRef},
      {"2 Jan 2006 15:04:05 UTC", kRef},
      {"Mon, 02 Jan 2006 15:04:05 Z", kRef},
      {"Mon, 02 Jan 06 15:04:05 GMT", kRef},
      {"Sat, 02 Jan 99 15:04 +0100", at(1999, 1, 2, 15, 4, 0, 0, 60)},
      {"Thu, 02 Jan 68 15:04 GMT", at(2068, 1, 2, 15, 4)},
      {"Mon, 02 January 2006 15:04:05 +05:30", at(2006, 1, 2, 15, 4, 5, 0, 330)},
      {"2 Jan 2006 15:04 -03:30", at(2006, 1, 2, 15, 4, 0, 0, -210)},
      {"Mon, 02 Jan 2006 15:04:05", kRef},
      {"Mon 02 Jan 2006 15:04:05 +0200", at(2006, 1, 2, 15, 4, 5, 0, 120)},
      {"mon, 02 JAN 2006 15:04:05 gmt", kRef},
      {"Monday, 02-Jan-06 15:04:05 GMT", kRef},
      {"Mon, 02 Jan 2006 15:04:05 GMT+2", at(2006, 1, 2, 15, 4, 5, 0, 120)},
      {"Mon, 02 Jan 2006 15:04:05 GMT-11", at(2006, 1, 2, 15, 4, 5, 0, -660)},
      {"Mon Jan  2 15:04:05 2006", kRef},
      {"Mon Jan 2 15:04:05 UTC 2006", kRef},
  });
}

TEST(DateReaderTest, ReadsRfc3339AndIso8601Forms) {
  // The first day of year 1 yields a value whose seconds equal kUnsetSeconds, which differs from
  // the empty optional of a rejected text. Times before 1970 give negative seconds.
  expectAll({
      {"2006-01-02T15:04:05Z", kRef},
      {"2006-01-02t15:04:05z", kRef},
      {"2006-01-02T15:04:05+01:00", at(2006, 1, 2, 15, 4, 5, 0, 60)},
      {"2006-01-02 15:04:05-0700", at(2006, 1, 2, 15, 4, 5, 0, -420)},
      {"2006-01-02 15:04:05 -0700", at(2006, 1, 2, 15, 4, 5, 0, -420)},
      {"2006-01-02T15:04Z", at(2006, 1, 2, 15, 4)},
      {"2006-01-02T15:04-05:00", at(2006, 1, 2, 15, 4, 0, 0, -300)},
      {"2006-01-02T15:04:05", kRef},
      {"2006-01-02 15:04", at(2006, 1, 2, 15, 4)},
      {"2006-01-02 15:04:05 UTC", kRef},
      {"0001-01-01T00:00:00Z", nostr::Timestamp::FromUnix(nostr::Timestamp::kUnsetSeconds)},
      {"9999-12-31T23:59:59Z", at(9999, 12, 31, 23, 59, 59)},
      {"1969-12-31T23:59:59Z", nostr::Timestamp::FromUnix(-1)},
  });
}

TEST(DateReaderTest, KeepsFractionsOfASecondWhereverSecondsAre) {
  // Fraction digits are scaled to nanoseconds, so ".5" is 500,000,000, and thirteen digits still
  // give a nine-digit result. Before 1970 the fraction still counts forward: 23:59:59.25 is second
  // -1 plus 250,000,000 nanoseconds. A point without digits, or a fraction on the minutes, makes
  // the text invalid.
  expectAll({
      {"2006-01-02T15:04:05.5Z", at(2006, 1, 2, 15, 4, 5, 500'000'000)},
      {"2006-01-02T15:04:05,25+01:00", at(2006, 1, 2, 15, 4, 5, 250'000'000, 60)},
      {"2006-01-02T15:04:05.123456789Z", at(2006, 1, 2, 15, 4, 5, 123'456'789)},
      {"2006-01-02T15:04:05.1234567891234-03:00", at(2006, 1, 2, 15, 4, 5, 123'456'789, -180)},
      {"1969-12-31T23:59:59.25Z", nostr::Timestamp::FromUnix(-1, 250'000'000)},
      {"Tue, 10 Jun 2003 09:41:01.123 GMT", at(2003, 6, 10, 9, 41, 1, 123'000'000)},
      {"Mon Jan  2 15:04:05.000001 2006", at(2006, 1, 2, 15, 4, 5, 1000)},
      {"02.01.2006 15:04:05.75", at(2006, 1, 2, 15, 4, 5, 750'000'000)},
      {"2006-01-02T15:04:05.Z", std::nullopt},
      {"2006-01-02T15:04.5Z", std::nullopt},
  });
}

TEST(DateReaderTest, ReadsWrittenOutMonthsAndDateOnlyForms) {
  // With AM or PM, 12:30 AM is 00:30 and 12:30 PM stays 12:30, while hours 0 and 13 are rejected.
  // A date without a time means midnight UTC.
  expectAll({
      {"January 2, 2006 15:04:05", kRef},
      {"January 2, 2006 3:04 PM", at(2006, 1, 2, 15, 4)},
      {"Jan 2, 2006 12:30 AM", at(2006, 1, 2, 0, 30)},
      {"Jan 2, 2006 12:30 pm", at(2006, 1, 2, 12, 30)},
      {"Monday, January 2, 2006", at(2006, 1, 2)},
      {"2 January 2006", at(2006, 1, 2)},
      {"September 30, 2021", at(2021, 9, 30)},
      {"2006-01-02", at(2006, 1, 2)},
      {"2006/01/02", at(2006, 1, 2)},
      {"02 Jan 2006", at(2006, 1, 2)},
      {"Mon, 02 Jan 2006", at(2006, 1, 2)},
      {"Jan 2, 2006", at(2006, 1, 2)},
      {"Jan 2, 2006 13:04 PM", std::nullopt},
      {"Jan 2, 2006 0:04 AM", std::nullopt},
  });
}

TEST(DateReaderTest, NumericDatesAreDayFirstThenMonthFirst) {
  // "03/04/2021" is 3 April, because day first is tried before month first. "12/25/2021" has no
  // month 25 and falls back to 25 December, and "13/13/2021" fits neither order.
  expectAll({
      {"03/04/2021", at(2021, 4, 3)},
      {"3/4/2021", at(2021, 4, 3)},
      {"12/25/2021", at(2021, 12, 25)},
      {"03-04-2021 10:30", at(2021, 4, 3, 10, 30)},
      {"12-25-2021 10:30:15", at(2021, 12, 25, 10, 30, 15)},
      {"25/12/2021 10:30:15", at(2021, 12, 25, 10, 30, 15)},
      {"2021/12/25 10:00:00", at(2021, 12, 25, 10)},
      {"25.12.2021 10:00", at(2021, 12, 25, 10)},
      {"03.04.2021 10:00", at(2021, 4, 3, 10)},
      {"12.25.2021 10:00", std::nullopt},  // dots are day first only
      {"25.12.2021", std::nullopt},        // and only with a time of day
      {"13/13/2021", std::nullopt},
  });
}

TEST(DateReaderTest, RejectsWhatIsNoDateWithoutFailing) {
  // Near misses must be refused, not rounded: hour 24, second 60, 29 February in a common year,
  // and text after a complete reading. The row starting with \xff holds two bytes, since the
  // string is built from a literal and ends at the zero byte. The run of 10000 digits must give no
  // value rather than overflow or throw.
  expectAll({
      {"", std::nullopt},
      {"   \t\r\n ", std::nullopt},
      {"not a date", std::nullopt},
      {"2006-13-02", std::nullopt},
      {"2006-02-29", std::nullopt},
      {"2006-01-02T24:00:00Z", std::nullopt},
      {"2006-01-02T23:60:00Z", std::nullopt},
      {"2006-01-02T23:59:60Z", std::nullopt},
      {"Mon, 32 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02 Foo 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 +2400", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 +07", std::nullopt},
      {"2006-01-02T15:04:05Zjunk", std::nullopt},
      {"2006-01-02T15:04:05Z 2006", std::nullopt},
      {"20060102", std::nullopt},
      {"\xff\xfe\x00", std::nullopt},
      {std::string(10000, '9'), std::nullopt},
      {"%a, %e %b %Y", std::nullopt},
  });
  // White space around a date is ignored. The year 2000 is a leap year because it is divisible by
  // 400.
  expectAll({{"  2004-02-29 \n", at(2004, 2, 29)}, {"\t2000-02-29T00:00:00Z", at(2000, 2, 29)}});
}

TEST(DateReaderTest, ZoneAbbreviationsTakeTheLocalZonesOffsetOrNone) {
  struct ZoneCase {
    const char* localZone;
    const char* text;
    nostr::Timestamp want;
  };
  // An abbreviation counts when the local zone defines it, even out of season: EDT in January is
  // still -240 minutes, giving 19:04:05 UTC. New York does not define PST, so that row falls back
  // to UTC. A numeric offset or "GMT+2" is used as written whatever the local zone, and an unknown
  // local zone does not make the reading fail.
  const ZoneCase cases[] = {
      {"America/New_York", "Mon, 02 Jan 2006 15:04:05 EST", at(2006, 1, 2, 15, 4, 5, 0, -300)},
      {"America/New_York", "Sun, 02 Jul 2006 15:04:05 EDT", at(2006, 7, 2, 15, 4, 5, 0, -240)},
      // Defined by the zone though not in force that day.
      {"America/New_York", "Mon, 02 Jan 2006 15:04:05 EDT", at(2006, 1, 2, 15, 4, 5, 0, -240)},
      {"America/New_York", "Mon, 02 Jan 2006 15:04:05 PST", kRef},
      {"America/New_York", "Mon, 02 Jan 2006 15:04:05 UTC", kRef},
      {"Europe/London", "Sun, 02 Jul 2006 15:04:05 BST", at(2006, 7, 2, 15, 4, 5, 0, 60)},
      {"Europe/London", "Mon, 02 Jan 2006 15:04:05 GMT", kRef},
      {"Europe/Berlin", "2006-07-02 15:04:05 CEST", at(2006, 7, 2, 15, 4, 5, 0, 120)},
      {"Asia/Tokyo", "Mon, 02 Jan 2006 15:04:05 JST", at(2006, 1, 2, 15, 4, 5, 0, 540)},
      {"Asia/Tokyo", "Mon, 02 Jan 2006 15:04:05 GMT", kRef},
      {"Etc/UTC", "Mon, 02 Jan 2006 15:04:05 EST", kRef},
      {"No/Such_Zone", "Mon, 02 Jan 2006 15:04:05 CET", kRef},
      {"Etc/UTC", "Mon, 02 Jan 2006 15:04:05 GMT+2", at(2006, 1, 2, 15, 4, 5, 0, 120)},
      {"America/New_York", "Mon, 02 Jan 2006 15:04:05 -0100", at(2006, 1, 2, 15, 4, 5, 0, -60)},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.localZone) + " / " + c.text);
    const auto got = parseFeedDateInLocalZone(c.text, c.localZone);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->seconds, c.want.seconds);
  }
}

TEST(DateReaderTest, UnknownZoneWordsAreLookedUpInTheTimeZoneDatabase) {
  // The offset is the one in force on the date itself, so Los Angeles in July is -420 minutes and
  // Sydney in January is +660. The lower-case "est" does not match and falls back to UTC. A zone
  // name after a numeric offset is rejected.
  expectAll({
      {"Mon, 02 Jan 2006 15:04:05 Europe/Paris", at(2006, 1, 2, 15, 4, 5, 0, 60)},
      {"2006-07-02 15:04:05 America/Los_Angeles", at(2006, 7, 2, 15, 4, 5, 0, -420)},
      {"2 Jan 2006 15:04 EST5EDT", at(2006, 1, 2, 15, 4, 0, 0, -300)},
      {"2006-01-02T15:04:05.75 Asia/Tokyo", at(2006, 1, 2, 15, 4, 5, 750'000'000, 540)},
      {"January 2, 2006 3:04 PM Australia/Sydney", at(2006, 1, 2, 15, 4, 0, 0, 660)},
      {"02.01.2006 15:04 Europe/Moscow", at(2006, 1, 2, 15, 4, 0, 0, 180)},
      // Not a zone name: the reading without a zone stands.
      {"Mon, 02 Jan 2006 15:04:05 Nowhere/Atlantis", kRef},
      {"Mon, 02 Jan 2006 15:04:05 est", kRef},
      {"Mon, 02 Jan 2006 15:04:05 +0100 Europe/Paris", std::nullopt},
  });
}

TEST(DateReaderTest, ZoneNameReadingHandlesDaylightSavingGaps) {
  // 02:30 does not exist in New York on 2021-03-14; the reading still gives an instant.
  const auto gap = parseFeedDate("2021-03-14 02:30:00 America/New_York");
  ASSERT_TRUE(gap.has_value());
  // The clocks jump from 02:00 EST to 03:00 EDT at 07:00 UTC. A time inside the gap gives that
  // moment, not the 07:30 that adding the EST offset to 02:30 would give.
  EXPECT_EQ(gap->seconds, at(2021, 3, 14, 7).seconds);
  // 01:30 happens twice on 2021-11-07; the earlier instant (EDT) is taken.
  const auto fold = parseFeedDate("2021-11-07 01:30:00 America/New_York");
  ASSERT_TRUE(fold.has_value());
  // At -240 minutes 01:30 is 05:30 UTC; the second 01:30, in EST, would be 06:30 UTC.
  EXPECT_EQ(fold->seconds, at(2021, 11, 7, 1, 30, 0, 0, -240).seconds);
}

// The first and last years four digits can write, with the largest offsets each way, read to
// the instants they name: nothing on the way (days, offsets, zone rules) leaves its range.
TEST(DateReaderTest, TheEndsOfTheCalendarAndOfTheOffsetsReadInRange) {
  expectAll({
      {"Fri, 31 Dec 9999 23:59:59 -2359", at(9999, 12, 31, 23, 59, 59, 0, -(23 * 60 + 59))},
      {"Fri, 31 Dec 9999 23:59:59 +2359", at(9999, 12, 31, 23, 59, 59, 0, 23 * 60 + 59)},
      {"0000-01-01T00:00:00+23:59", at(0, 1, 1, 0, 0, 0, 0, 23 * 60 + 59)},
      {"0000-01-01T00:00:00-23:59", at(0, 1, 1, 0, 0, 0, 0, -(23 * 60 + 59))},
      {"Mon, 01 Jan 0001 00:00:00 GMT+99", at(1, 1, 1, 0, 0, 0, 0, 99 * 60)},
      {"Fri, 31 Dec 9999 23:59:59 GMT-99", at(9999, 12, 31, 23, 59, 59, 0, -99 * 60)},
      // Three digits are no offset of that form: a zone word the database does not know.
      {"Fri, 31 Dec 9999 23:59:59 GMT-999", at(9999, 12, 31, 23, 59, 59)},
      {"9999-12-31 23:59:59 Pacific/Kiritimati", at(9999, 12, 31, 23, 59, 59, 0, 14 * 60)},
      {"9999-12-31 23:59:59 America/New_York", at(9999, 12, 31, 23, 59, 59, 0, -5 * 60)},
      {"9999-12-31T23:59:59." + std::string(400, '9') + "Z",
       at(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"Fri, 31 Dec 9999 23:59:59 -2400", std::nullopt},
      {"Fri, 31 Dec 99999 23:59:59 GMT", std::nullopt},
  });
  // A zone's earliest rules, far before any feed: some instant, not an error.
  EXPECT_TRUE(parseFeedDate("0000-01-01 00:00:00 America/New_York"));
}

}  // namespace
}  // namespace feeds
