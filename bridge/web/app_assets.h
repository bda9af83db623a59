#pragma once
// The app page's own style sheet, script and icon, served by the relay itself (/app.css,
// /app.js, /app.svg): no asset comes from elsewhere. The script does one thing, the copy buttons.

#include <string_view>

namespace bridge {

extern const std::string_view kAppStyleSheet;
extern const std::string_view kAppScript;
extern const std::string_view kAppIcon;  // SVG

}  // namespace bridge
