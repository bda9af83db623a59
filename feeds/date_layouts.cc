/*
 * Holds two constant pattern tables and hands them out as spans; arrays and literals have static
 * storage, so spans and views stay valid for the whole run.
 */
#include "feeds/date_layouts.h"

#include <array>

namespace feeds::detail {
namespace {

constexpr std::array<std::string_view, 8> kPrimary = {
    "%a, %e %b %Y %H:%M:%S %z", "%a, %e %b %Y %H:%M:%S %Z", "%e %b %Y %H:%M:%S %z",
    "%e %b %Y %H:%M:%S %Z",     "%Y-%m-%dT%H:%M:%SZ",       "%Y-%m-%dT%H:%M:%S%c",
    "%Y-%m-%dT%H:%M:%S",        "%Y-%m-%d",
};
constexpr std::array<std::string_view, 1> kZoneNamed = {"%a, %e %b %Y %H:%M:%S %W"};

}  // namespace

std::span<const std::string_view> primaryDateLayouts() { return kPrimary; }
std::span<const std::string_view> zoneNamedDateLayouts() { return kZoneNamed; }

}  // namespace feeds::detail
