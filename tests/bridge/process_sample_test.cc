// The process figures of a scrape from /proc/PID/stat lines, names with blanks and parentheses
// included, and this process's own.
#include "bridge/core/process_sample.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge {
namespace {

// Fields 3 to 24 of proc(5): state, ..., utime (14) 250, stime (15) 150, num_threads (20) 7,
// starttime (22) 1000, vsize (23) 81920, rss (24) 30 pages.
constexpr char kFields[] = "S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 7 0 1000 81920 30 99 100";

TEST(ProcessSample, ParsesStatLines) {
  for (const std::string name : {"(tavrin)", "(a b) (c)", "())"}) {
    auto sample = parseProcStat("4242 " + name + " " + kFields, 100, 4096, 1'700'000'000);
    ASSERT_TRUE(sample) << name;
    EXPECT_DOUBLE_EQ(sample->cpuSeconds, 4.0) << name;
    EXPECT_DOUBLE_EQ(sample->threads, 7) << name;
    EXPECT_DOUBLE_EQ(sample->startTime, 1'700'000'010) << name;
    EXPECT_DOUBLE_EQ(sample->virtualBytes, 81920) << name;
    EXPECT_DOUBLE_EQ(sample->residentBytes, 30 * 4096) << name;
  }
  for (const std::string bad : {"", "4242 tavrin S 1 2", "4242 (tavrin) S 1 2 3", "(x)"}) {
    EXPECT_FALSE(parseProcStat(bad, 100, 4096, 0)) << bad;
  }
  EXPECT_FALSE(parseProcStat(std::string("1 (x) ") + kFields, 0, 4096, 0));
}

TEST(ProcessSample, ReadsThisProcess) {
  auto sample = readProcessSample();
  ASSERT_TRUE(sample);
  EXPECT_GE(sample->threads, 1);
  EXPECT_GT(sample->residentBytes, 0);
  EXPECT_GE(sample->openDescriptors, 3);  // standard input, output and error
  EXPECT_GE(sample->maxDescriptors, sample->openDescriptors);
  EXPECT_GT(sample->startTime, 1'000'000'000);
}

}  // namespace
}  // namespace bridge
