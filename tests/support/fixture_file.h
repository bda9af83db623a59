#pragma once
// Reading fixture documents from tests/fixtures/ (TAVRIN_FIXTURES_DIR, set for every test program).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavrin_test {

// The bytes of tests/fixtures/<relativePath>; a test failure when the file cannot be read.
inline std::string readFixtureFile(const std::string& relativePath) {
  std::ifstream in(std::string(TAVRIN_FIXTURES_DIR) + "/" + relativePath, std::ios::binary);
  EXPECT_TRUE(in.good()) << relativePath;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace tavrin_test
