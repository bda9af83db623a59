#pragma once
// The ordered layout tables the feed date reader tries, written in a small pattern language of
// our own. Read-only data; safe from any thread.
//
// Pattern directives (everything else is a literal; letters match without regard to case):
//   %a  weekday, abbreviated (Mon)         %A  weekday, written out (Monday)
//   %b  month, abbreviated (Jan)           %B  month, written out (January)
//   %d  day, two digits                    %e  day, one or two digits
//   %m  month, two digits                  %n  month, one or two digits
//   %Y  year, four digits                  %y  year, two digits (69..99 -> 19xx, else 20xx)
//   %H  hour 0-23, one or two digits       %I  hour 1-12, one or two digits, with %p
//   %M  minute, two digits                 %p  AM or PM
//   %S  second, two digits, optionally followed by a decimal fraction ("." or ",")
//   %z  offset +hhmm                       %c  offset +hh:mm
//   %Z  zone abbreviation (UTC, GMT, GMT+h, three capitals, four or five ending in T, ...)
//   %W  zone name word for the time-zone database (EST5EDT, Europe/Paris, est)
//   %_  one or more spaces

#include <span>
#include <string_view>

namespace feeds::detail {

// Tried first, in order; the first whole-text match wins.
std::span<const std::string_view> primaryDateLayouts();
// Tried when no primary layout matches; every one ends in %W.
std::span<const std::string_view> zoneNamedDateLayouts();

}  // namespace feeds::detail
