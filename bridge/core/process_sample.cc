#include "bridge/core/process_sample.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bridge {
namespace {

std::string readWhole(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// /proc/stat's "btime" line: when the system booted, in seconds since the epoch.
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

double openDescriptors() {
  std::error_code error;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  // The directory's own descriptor, open while it is read, is not one of the process's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcessSample> parseProcStat(std::string_view stat, long ticksPerSecond,
                                           long pageBytes, double bootTime) {
  // The command name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::vector<double> fields;  // fields[0] is field 3 (state) of proc(5), read as 0
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    double value = 0;
    std::from_chars(rest.data(), rest.data() + end, value);
    fields.push_back(value);
    rest.remove_prefix(end);
  }
  // proc(5) numbers fields from 1; fields[i] is field i + 3.
  auto field = [&fields](std::size_t number) { return fields[number - 3]; };
  if (fields.size() < 24 - 2) return std::nullopt;
  const double ticks = static_cast<double>(ticksPerSecond);
  ProcessSample sample;
  sample.cpuSeconds = (field(14) + field(15)) / ticks;
  sample.threads = field(20);
  sample.startTime = bootTime + field(22) / ticks;
  sample.virtualBytes = field(23);
  sample.residentBytes = field(24) * static_cast<double>(pageBytes);
  return sample;
}

std::optional<ProcessSample> readProcessSample() {
  const std::optional<double> boot = bootTime();
  if (!boot) return std::nullopt;
  auto sample = parseProcStat(readWhole("/proc/self/stat"), sysconf(_SC_CLK_TCK),
                              sysconf(_SC_PAGESIZE), *boot);
  if (!sample) return std::nullopt;
  sample->openDescriptors = openDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    sample->maxDescriptors = static_cast<double>(limit.rlim_cur);
  }
  return sample;
}

}  // namespace bridge
