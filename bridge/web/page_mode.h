#pragma once
// PAGE: which web page "/" serves. kClassic is the page as it has always been, byte for byte;
// kApp is the page a visitor can follow a feed from (app_routes.h).

namespace bridge {

enum class PageMode { kClassic, kApp };

}  // namespace bridge
