#pragma once
// Feed documents of tests/fixtures/feeds/ for the reader tests.

#include <gtest/gtest.h>

#include <string>

#include "feeds/feed_reader.h"
#include "tests/support/fixture_file.h"

namespace feeds {

inline std::string fixture(const std::string& name) {
  return tavrin_test::readFixtureFile("feeds/" + name);
}

// The fixture read through readFeed; a test failure (and an empty feed) when it does not read.
inline Feed readFixture(const std::string& name) {
  auto feed = readFeed(fixture(name));
  EXPECT_TRUE(feed.has_value()) << name << ": " << (feed ? "" : feed.error().message());
  return feed.value_or(Feed{});
}

}  // namespace feeds
