#include "feeds/date_reader.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "feeds/date_layouts.h"

namespace feeds {
namespace {

constexpr std::array<std::string_view, 7> kWeekdayAbbrev = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthAbbrev = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// What one layout read from the text. The zone is either a numeric offset, an abbreviation
// (resolved after the match) or a zone name for the time-zone database.
struct DateFields {
  // These defaults stand for whatever a layout does not read: 2024-03-05 alone becomes midnight
  // UTC, whatever the local zone is.
  int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanos = 0;
  int hour12 = -1;    // set by %I, combined with %p
  int meridiem = -1;  // 0 AM, 1 PM
  // Positive east of UTC, and so subtracted from the wall time: 02:00 +0200 is 00:00 UTC.
  int offsetSeconds = 0;
  std::string_view abbreviation;  // from %Z
  std::string_view zoneName;      // from %W
};

// Folds ASCII only, unlike std::tolower, so the C locale cannot change which dates match.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlpha(char c) { return isUpper(c) || (c >= 'a' && c <= 'z'); }

bool startsWithFolded(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[i]) != lower(word[i])) return false;
  }
  return true;
}

// Reads the input left to right while one layout is matched against it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  std::string_view rest() const { return text_.substr(pos_); }
  // Does no bounds check: callers skip only characters they have already seen in rest(), and a
  // position past the end would make the next substr throw.
  void skip(std::size_t n) { pos_ += n; }

  // Exactly `min`..`max` digits (as many as are there, up to max).
  bool number(int min, int max, int& out) {
    int n = 0;
    int value = 0;
    while (n < max && pos_ < text_.size() && isDigit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    // Digits already consumed are not given back on failure. That is harmless because matchLayout
    // drops the cursor as soon as a directive fails.
    if (n < min) return false;
    out = value;
    return true;
  }

  // Yields the zero-based position of the first entry that prefixes the rest, so an entry must not
  // be a prefix of a later one, which it would hide.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (startsWithFolded(rest(), names[i])) {
        pos_ += names[i].size();
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool readFraction(Cursor& in, uint32_t& nanos) {
  std::string_view rest = in.rest();
  // A fraction is optional, so its absence is success. A separator without a digit after it stays
  // unread, for the layout's next element to accept or reject.
  if (rest.size() < 2 || (rest[0] != '.' && rest[0] != ',') || !isDigit(rest[1])) return true;
  in.skip(1);
  uint32_t value = 0;
  int digits = 0;
  while (!in.done() && isDigit(in.rest()[0])) {
    // Nine digits fill the nanoseconds and a tenth could overflow 32 bits, so further digits are
    // consumed but dropped: .1234567899 gives 123456789.
    if (digits < 9) value = value * 10 + static_cast<uint32_t>(in.rest()[0] - '0');
    ++digits;
    in.skip(1);
  }
  // Scales short fractions up: .25 is read as 25 with two digits, and seven more multiplications
  // make it 250000000.
  for (int i = digits; i < 9; ++i) value *= 10;
  nanos = value;
  return true;
}

bool readOffset(Cursor& in, bool colon, int& offsetSeconds) {
  std::string_view rest = in.rest();
  if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return false;
  // Kept apart from the hours so that -0030 yields -1800 although its hour part is zero.
  int sign = rest[0] == '-' ? -1 : 1;
  in.skip(1);
  int hours = 0;
  int minutes = 0;
  if (!in.number(2, 2, hours)) return false;
  if (colon) {
    if (in.rest().empty() || in.rest()[0] != ':') return false;
    in.skip(1);
  }
  if (!in.number(2, 2, minutes)) return false;
  if (hours > 23 || minutes > 59) return false;
  offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return true;
}

// The length of a zone abbreviation at the start of `text`, 0 when there is none: UTC, UT, Z,
// GMT optionally followed by a signed hour, three capitals, four ending in T (or WITA), five
// ending in T, and the two mixed-case names in use.
std::size_t abbreviationLength(std::string_view text) {
  if (text.starts_with("ChST") || text.starts_with("MeST")) return 4;
  if (text.starts_with("GMT")) {
    std::size_t n = 3;
    // The sign counts only with a digit after it, and at most two digits are taken: GMT+10 has
    // length 6, while a bare GMT+ has length 3 and leaves the sign unread.
    if (n < text.size() && (text[n] == '+' || text[n] == '-') && n + 1 < text.size() &&
        isDigit(text[n + 1])) {
      n += 2;
      if (n < text.size() && isDigit(text[n])) ++n;
    }
    return n;
  }
  // Counting up to six lets a longer run of capitals fall into the default case and be refused,
  // instead of being cut down to a valid length. Lower-case zone words count zero and are left to
  // %W.
  std::size_t upper = 0;
  while (upper < text.size() && upper < 6 && isUpper(text[upper])) ++upper;
  switch (upper) {
    case 1:
      return text[0] == 'Z' ? 1 : 0;
    case 2:
      return text.starts_with("UT") ? 2 : 0;
    case 3:
      return 3;
    case 4:
      return (text[3] == 'T' || text.starts_with("WITA")) ? 4 : 0;
    case 5:
      return text[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Judges only the shape of the word. Whether the database knows it is settled in readZoneNamed,
// after the whole layout has matched.
std::size_t zoneWordLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  std::size_t n = 1;
  while (n < text.size() && (isAlpha(text[n]) || isDigit(text[n]) || text[n] == '/' ||
                             text[n] == '_' || text[n] == '-' || text[n] == '+')) {
    ++n;
  }
  return n;
}

bool readDirective(char directive, Cursor& in, DateFields& f) {
  int value = 0;
  switch (directive) {
    case 'a':
      // The weekday is consumed but its index is dropped, so a date whose weekday disagrees with
      // the day of the month is still accepted.
      return in.name(kWeekdayAbbrev, value);
    case 'A':
      return in.name(kWeekdayNames, value);
    case 'b':
      if (!in.name(kMonthAbbrev, value)) return false;
      f.month = value + 1;
      return true;
    case 'B':
      if (!in.name(kMonthNames, value)) return false;
      f.month = value + 1;
      return true;
    case 'd':
      return in.number(2, 2, f.day);
    case 'e':
      return in.number(1, 2, f.day);
    case 'm':
      return in.number(2, 2, f.month);
    case 'n':
      return in.number(1, 2, f.month);
    case 'Y':
      if (!in.number(4, 4, value)) return false;
      f.year = value;
      return true;
    case 'y':
      if (!in.number(2, 2, value)) return false;
      f.year = value >= 69 ? 1900 + value : 2000 + value;
      return true;
    case 'H':
      return in.number(1, 2, f.hour);
    case 'I':
      return in.number(1, 2, f.hour12);
    case 'M':
      return in.number(2, 2, f.minute);
    case 'S':
      return in.number(2, 2, f.second) && readFraction(in, f.nanos);
    case 'p':
      if (startsWithFolded(in.rest(), "AM")) {
        f.meridiem = 0;
      } else if (startsWithFolded(in.rest(), "PM")) {
        f.meridiem = 1;
      } else {
        return false;
      }
      in.skip(2);
      return true;
    case 'z':
      return readOffset(in, false, f.offsetSeconds);
    case 'c':
      return readOffset(in, true, f.offsetSeconds);
    case 'Z': {
      std::size_t n = abbreviationLength(in.rest());
      if (n == 0) return false;
      f.abbreviation = in.rest().substr(0, n);
      in.skip(n);
      return true;
    }
    case 'W': {
      std::size_t n = zoneWordLength(in.rest());
      if (n == 0) return false;
      f.zoneName = in.rest().substr(0, n);
      in.skip(n);
      return true;
    }
    case '_': {
      std::size_t n = 0;
      while (n < in.rest().size() && in.rest()[n] == ' ') ++n;
      if (n == 0) return false;
      in.skip(n);
      return true;
    }
    default:
      return false;
  }
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, since it indexes the table; normalise checks it
  // before calling.
  return month == 2 && isLeap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Range checks and the 12-hour clock; false when the fields name no real time of day.
bool normalise(DateFields& f) {
  if (f.hour12 >= 0) {
    // A 12-hour reading is ambiguous without AM or PM, so it needs the meridiem as well as an hour
    // from 1 to 12.
    if (f.hour12 < 1 || f.hour12 > 12 || f.meridiem < 0) return false;
    // The remainder turns 12 into 0 before the afternoon shift: 12 AM becomes 0, 12 PM becomes 12
    // and 3 PM becomes 15.
    f.hour = f.hour12 % 12 + (f.meridiem == 1 ? 12 : 0);
  }
  if (f.month < 1 || f.month > 12) return false;
  if (f.day < 1 || f.day > daysIn(f.month, f.year)) return false;
  // Only upper bounds are needed, as the fields are read from bare digits and cannot be negative.
  // A leap second written as 60 is refused.
  return f.hour < 24 && f.minute < 60 && f.second < 60;
}

// A quick look at the first character, so that most layouts of another family are passed over
// without being matched.
bool mayStartWith(std::string_view layout, char first) {
  if (layout.size() < 2 || layout[0] != '%')
    return !layout.empty() && lower(layout[0]) == lower(first);
  // A directive not listed here is taken to begin with a letter, so a layout must not open with
  // %z, %c or %_, whose first character is neither.
  constexpr std::string_view kDigitFirst = "deHmnYyIMS";
  if (kDigitFirst.find(layout[1]) != std::string_view::npos) return isDigit(first);
  return isAlpha(first);
}

bool matchLayout(std::string_view layout, std::string_view text, DateFields& f) {
  // Needs a non-empty text; parseWithZone returns early for an empty one.
  if (!mayStartWith(layout, text[0])) return false;
  Cursor in(text);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '%' && i + 1 < layout.size()) {
      if (!readDirective(layout[++i], in, f)) return false;
      continue;
    }
    std::string_view rest = in.rest();
    if (rest.empty() || lower(rest[0]) != lower(layout[i])) return false;
    in.skip(1);
  }
  // Leftover text fails the match, so 2024-03-05T10:00:00Z is not taken by the date-only layout
  // with its time lost.
  return in.done() && normalise(f);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last,
  // where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first: January of year 0
  // becomes year -1, which belongs to era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  // With March as month 0, this gives the days before each month without a table: January is mp
  // 10, and (1530 + 2) / 5 = 306 days since 1 March.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day count at the epoch. For 1970-01-01:
  // era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Seconds since the epoch of the wall-clock reading, as if it were UTC.
int64_t wallSeconds(const DateFields& f) {
  return daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

const date::time_zone* findZone(std::string_view name) {
  try {
    // locate_zone throws for a name it does not know; callers here expect null instead.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone that TZ names, as the C library reads it: an optional ':', then a zone name or a
// path into the zone database. Empty or unknown: no zone, which the C library takes as UTC.
const date::time_zone* zoneOfTz(std::string_view tz) {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  constexpr std::string_view kDatabase = "zoneinfo/";
  // Reduces a path to the name the database uses: /usr/share/zoneinfo/Europe/Paris becomes
  // Europe/Paris.
  if (const std::size_t at = tz.rfind(kDatabase); at != std::string_view::npos) {
    tz.remove_prefix(at + kDatabase.size());
  }
  return tz.empty() ? nullptr : findZone(tz);
}

// The local zone of the log lines: TZ's when it is set, else the system's (/etc/localtime).
const date::time_zone* serverZone() {
  // Computed once, on first use, with the thread-safe initialisation of a local static; later
  // changes to TZ have no effect.
  static const date::time_zone* const zone = []() -> const date::time_zone* {
    // A TZ that is set but empty or unknown ends here with no zone; it does not fall back to the
    // system's.
    if (const char* tz = std::getenv("TZ")) return zoneOfTz(tz);
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

struct FixedZone {
  std::string_view abbreviation;
  int hours;
};
constexpr FixedZone kNorthAmericanZones[] = {
    {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
    {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7},
};

std::optional<int> northAmericanOffset(std::string_view abbrev) {
  for (const FixedZone& zone : kNorthAmericanZones) {
    if (zone.abbreviation == abbrev) return zone.hours * 3600;
  }
  return std::nullopt;
}

// The offset `zone` gives the abbreviation near the wall time `wall`: the one in force at that
// moment if the zone uses the abbreviation then, else that of a nearby period that uses it.
std::optional<int> zoneAbbreviationOffset(const date::time_zone& zone, std::string_view abbrev,
                                          int64_t wall) {
  constexpr int kPeriodsEachWay = 8;
  using date::sys_seconds;
  try {
    // The wall time is used as if it were UTC just to choose a starting period. It can miss by the
    // zone's offset, which consider corrects for each candidate.
    const sys_seconds at{std::chrono::seconds(wall)};
    std::optional<int> nearby;
    auto consider = [&](const date::sys_info& info) {
      if (info.abbrev != abbrev) return false;
      const int offset = static_cast<int>(info.offset.count());
      // Uses the candidate's offset to get the true instant, then asks whether the zone really
      // uses the abbreviation at that moment. For New York, EST on a July date fails this test,
      // and -18000 is kept only as the nearby answer.
      const date::sys_info exact = zone.get_info(at - std::chrono::seconds(offset));
      if (exact.abbrev == abbrev) {
        nearby = static_cast<int>(exact.offset.count());
        return true;
      }
      // Keeps the first candidate found. The search goes outward one period at a time, earlier
      // side first, so a closer period beats a farther one.
      if (!nearby) nearby = offset;
      return false;
    };
    date::sys_info info = zone.get_info(at);
    if (consider(info)) return nearby;
    date::sys_info back = info;
    date::sys_info ahead = info;
    for (int i = 0; i < kPeriodsEachWay; ++i) {
      // Guards the subtraction below against running past the earliest representable time.
      if (back.begin > sys_seconds::min() + std::chrono::seconds(1)) {
        back = zone.get_info(back.begin - std::chrono::seconds(1));
        if (consider(back)) return nearby;
      }
      if (ahead.end < sys_seconds::max()) {
        // A period's end is exclusive, so it is already the first second of the next period.
        ahead = zone.get_info(ahead.end);
        if (consider(ahead)) return nearby;
      }
    }
    return nearby;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int abbreviationOffset(std::string_view abbrev, int64_t wall, const date::time_zone* local,
                       const DateRules& rules) {
  // Settled before the local zone is asked, so these names mean zero offset on any server.
  if (abbrev == "UTC" || abbrev == "GMT" || abbrev == "UT" || abbrev == "Z") return 0;
  if (local != nullptr) {
    // The local zone outranks the North American table: on a server in Asia/Shanghai, CST reads as
    // +8 hours even with northAmericanZones on.
    if (auto offset = zoneAbbreviationOffset(*local, abbrev, wall)) return *offset;
  }
  if (rules.northAmericanZones) {
    if (auto offset = northAmericanOffset(abbrev)) return *offset;
  }
  if (abbrev.size() > 4 && abbrev.starts_with("GMT")) {
    const int sign = abbrev[3] == '-' ? -1 : 1;
    int hours = 0;
    // abbreviationLength admits only digits after the sign, so plain subtraction is enough: GMT-3
    // gives -1 * 3 * 3600 = -10800.
    for (char c : abbrev.substr(4)) hours = hours * 10 + (c - '0');
    return sign * hours * 3600;
  }
  // An abbreviation nobody resolves reads as UTC instead of rejecting the date.
  return 0;
}

nostr::Timestamp instant(int64_t seconds, uint32_t nanos) {
  return nostr::Timestamp::FromUnix(seconds, nanos);
}

std::optional<nostr::Timestamp> readPrimary(std::string_view text, const date::time_zone* local,
                                            const DateRules& rules) {
  for (std::string_view layout : detail::primaryDateLayouts()) {
    // Fresh for each layout, because one that fails part way may already have written some fields.
    DateFields f;
    if (!matchLayout(layout, text, f)) continue;
    const int64_t wall = wallSeconds(f);
    int offset = f.offsetSeconds;
    if (!f.abbreviation.empty()) offset = abbreviationOffset(f.abbreviation, wall, local, rules);
    // Offsets west of UTC are negative, so 12:00 EST at -18000 becomes 17:00 UTC.
    return instant(wall - offset, f.nanos);
  }
  return std::nullopt;
}

std::optional<nostr::Timestamp> readZoneNamed(std::string_view text) {
  for (std::string_view layout : detail::zoneNamedDateLayouts()) {
    DateFields f;
    if (!matchLayout(layout, text, f)) continue;
    const int64_t wall = wallSeconds(f);
    const date::time_zone* zone = findZone(f.zoneName);
    // The text did match the layout, so an unknown zone name falls back to UTC and the date is
    // kept.
    if (zone == nullptr) return instant(wall, f.nanos);
    try {
      const date::local_seconds local{std::chrono::seconds(wall)};
      // Without a choice, to_sys throws for ambiguous or skipped wall times. Here an hour repeated
      // in autumn means its first pass, and a time skipped in spring maps to the moment of the
      // change.
      const auto sys = zone->to_sys(local, date::choose::earliest);
      return instant(sys.time_since_epoch().count(), f.nanos);
    } catch (const std::exception&) {
      return instant(wall, f.nanos);
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

bool isSpaceOrBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` without its comments (nested, "\" quoting one character; an unclosed one runs to the
// end) and with each run of white space as one space.
std::string withoutComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0) {
      if (c == '\\') ++i;
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && (out.empty() || out.back() != ' ')) out.push_back(' ');
      continue;
    }
    if (c == '(') {
      depth = 1;
    } else if (isSpaceOrBreak(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Words of two to five letters in capitals, so that zone abbreviations match in any case; the
// mixed-case abbreviations keep their spelling, and names of days and months match any case.
void capitaliseShortWords(std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isAlpha(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && isAlpha(text[end])) ++end;
    const bool joined = (i > 0 && (isDigit(text[i - 1]) || text[i - 1] == '/')) ||
                        (end < text.size() && (isDigit(text[end]) || text[end] == '/'));
    const std::string_view word(text.data() + i, end - i);
    if (!joined && word.size() >= 2 && word.size() <= 5 && word != "ChST" && word != "MeST") {
      for (std::size_t j = i; j < end; ++j) {
        if (text[j] >= 'a' && text[j] <= 'z') text[j] = static_cast<char>(text[j] - 'a' + 'A');
      }
    }
    i = end;
  }
}

std::optional<nostr::Timestamp> parseWithZone(std::string_view text, const date::time_zone* local,
                                              const DateRules& rules) {
  std::string normalised;
  if (rules.comments || rules.anyCaseZones) {
    normalised = rules.comments ? withoutComments(text) : std::string(text);
    if (rules.anyCaseZones) capitaliseShortWords(normalised);
    text = normalised;
  }
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (auto primary = readPrimary(text, local, rules)) return primary;
  return readZoneNamed(text);
}

}  // namespace

std::optional<nostr::Timestamp> parseFeedDate(std::string_view text, const DateRules& rules) {
  return parseWithZone(text, serverZone(), rules);
}

std::optional<nostr::Timestamp> parseFeedDateInLocalZone(std::string_view text,
                                                         std::string_view localZoneName,
                                                         const DateRules& rules) {
  // Bypasses the cached serverZone, so one process can try several local zones.
  return parseWithZone(text, findZone(localZoneName), rules);
}

}  // namespace feeds
